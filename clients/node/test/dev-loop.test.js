'use strict';
// The development loop (build-tools/dev.js) on a small app, with stand-ins
// for kavrel-seal and Electron's files; scripts/test-node.sh runs it with
// the real programs.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { run } = require('../build-tools/dev.js');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-dev-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
const { scriptProgram } = require('./fixtures/programs.js');
const fakeSeal = scriptProgram(path.join(__dirname, 'fixtures', 'fake-seal.js'), path.join(scratch, 'fake-seal'));

// Under Wine fs.symlinkSync reports success and makes nothing.
const linksMade = require('./fixtures/system-limits.js').symlinksMade();

let apps = 0;
// An app with a production dependency (which has its own nested one), a
// development dependency, a protected config and Electron's files.
function makeApp() {
  const root = path.join(scratch, `app-${apps++}`);
  const files = {
    'package.json': JSON.stringify({ name: 'a', version: '1.0.0', main: 'main.js',
      dependencies: { dep: '1' }, devDependencies: { tool: '1' } }),
    'main.js': '',
    'src/view.js': '',
    'config.json': '{"secret":1}',
    'node_modules/dep/package.json': JSON.stringify({ name: 'dep', dependencies: { sub: '1' } }),
    'node_modules/dep/index.js': '',
    'node_modules/dep/node_modules/sub/package.json': JSON.stringify({ name: 'sub' }),
    'node_modules/tool/package.json': JSON.stringify({ name: 'tool' }),
    'electron/electron': '#!/bin/sh\n',
    'electron/electron.exe': '',
    'client': '',
  };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  // @electron/asar as the app would have it (npm i -D @electron/asar).
  // A link: a development dependency, which never ships.
  fs.mkdirSync(path.join(root, 'node_modules', '@electron'));
  const asarDir = path.join(root, 'node_modules', '@electron', 'asar');
  if (!linksMade) {
    // A package that loads the real one stands in for the link.
    fs.mkdirSync(asarDir);
    fs.writeFileSync(path.join(asarDir, 'package.json'), JSON.stringify({ name: '@electron/asar', main: 'index.js' }));
    fs.writeFileSync(path.join(asarDir, 'index.js'), `module.exports = require(${JSON.stringify(require.resolve('@electron/asar'))});`);
  } else {
    fs.symlinkSync(path.dirname(require.resolve('@electron/asar/package.json')), asarDir);
  }
  return root;
}

const base = ['--client', './client', '--seal', fakeSeal, '--electron', 'electron', '--no-launch'];

test('the archive holds what ships, the same after a second run', async () => {
  const root = makeApp();
  const args = [...base, '--ship', 'main.js', '--ship', 'src', '--protect', 'config.json'];
  for (let round = 0; round < 2; round++) assert.equal(await run(args, root), 0);
  const archive = path.join(root, 'out', 'dev', 'resources', 'app.asar');
  const listed = asar.listPackage(archive, { isPack: false }).map((f) => f.split(path.sep).join('/')).sort();
  assert.deepEqual(listed, [
    '/main.js', '/node_modules', '/node_modules/dep', '/node_modules/dep/index.js',
    '/node_modules/dep/node_modules', '/node_modules/dep/node_modules/sub',
    '/node_modules/dep/node_modules/sub/package.json', '/node_modules/dep/package.json',
    '/package.json', '/src', '/src/view.js',
  ]);
  const out = path.join(root, 'out', 'dev');
  assert.equal(fs.readFileSync(path.join(out, 'resources', 'config.json.sealed'), 'utf8'), 'seal');
  assert.ok(fs.statSync(path.join(out, 'update')).isDirectory());
  assert.ok(fs.existsSync(path.join(out, 'keys', 'asar.key')));
  assert.deepEqual(fs.readdirSync(path.join(out, 'resources')).sort(), ['app.asar', 'config.json.sealed']);
});

test('what must never ship is refused before anything is packed', async () => {
  const cases = [
    [['--ship', '.'], /--ship \.: name a file or folder inside the app/],
    [['--ship', 'out'], /holds the development installation/],
    [['--ship', 'out/dev/resources'], /holds the development installation/],
    [['--ship', 'node_modules/dep'], /production dependencies ship by themselves/],
    [['--ship', 'config.json', '--protect', 'config.json'], /config.json is protected: its plaintext must not ship/],
    [['--ship', 'keys'], /a key set never ships/],
    [['--ship', '../elsewhere'], /inside the app/],
    [['--bogus'], /unknown argument: --bogus/],
    // A hard link inside a shipped folder, judged by what it is.
    [['--ship', 'src', '--protect-in-archive', 'config.json'], /^config.json is protected \(src.cfg.json leads to it\)/,
      (root) => fs.linkSync(path.join(root, 'config.json'), path.join(root, 'src', 'cfg.json'))],
  ];
  for (const c of cases) await refusedBeforePacking(...c);
});

test('symbolic links inside a shipped folder are judged by where they lead', async (t) => {
  if (!linksMade) return t.skip('this system makes no symbolic links (Wine: fs.symlinkSync reports success and makes nothing)');
  const cases = [
    [['--ship', 'src', '--protect', 'config.json'], /^config.json is protected \(src.cfg.json leads to it\): its plaintext/,
      (root) => fs.symlinkSync(path.join('..', 'config.json'), path.join(root, 'src', 'cfg.json'))],
    [['--ship', 'src'], /^src.res leads into the development installation/,
      (root) => fs.symlinkSync(path.join('..', 'out', 'dev', 'resources'), path.join(root, 'src', 'res'))],
    [['--ship', 'src'], /^src.all leads to a folder that holds it/,
      (root) => fs.symlinkSync(root, path.join(root, 'src', 'all'))],
  ];
  for (const c of cases) await refusedBeforePacking(...c);
});

// The loop refuses `extra` with `message` before it packs anything.
async function refusedBeforePacking(extra, message, setup) {
  const root = makeApp();
  fs.mkdirSync(path.join(root, 'keys'));
  fs.writeFileSync(path.join(root, 'keys', 'kavrel-client.keyset.json'), '{}');
  fs.mkdirSync(path.join(root, 'out', 'dev', 'resources'), { recursive: true });
  fs.writeFileSync(path.join(root, 'out', 'dev', 'resources', 'old.asar'), 'the last archive');
  setup?.(root);
  await assert.rejects(run([...base, ...extra], root), { message }, extra.join(' '));
  assert.equal(fs.existsSync(path.join(root, 'out', 'dev', 'resources', 'app.asar')), false, extra.join(' '));
}

test('without @electron/asar the loop says which package to install', async () => {
  const root = makeApp();
  fs.rmSync(path.join(root, 'node_modules', '@electron'), { recursive: true });
  await assert.rejects(run(base, root), { message: /npm i -D @electron\/asar/ });
});

test('a wrong --client or --seal is refused before anything is done', async () => {
  const cases = [
    [['--client', 'vendor/kavrel-client'], /^--client vendor\/kavrel-client: no such file/],
    [['--seal', 'vendor/kavrel-seal.exe'], /^--seal vendor\/kavrel-seal.exe: no such file/],
    // A bare name is a program on PATH, as the build hooks take it.
    [['--seal', 'kavrel-seal-not-installed'], /^--seal kavrel-seal-not-installed: not found on PATH/],
  ];
  for (const [extra, message] of cases) {
    const root = makeApp();
    const args = ['--client', './client', '--seal', fakeSeal, '--electron', 'electron', '--no-launch', ...extra];
    await assert.rejects(run(args, root), { message }, extra.join(' '));
    assert.equal(fs.existsSync(path.join(root, 'out')), false, extra.join(' '));
  }
  // Found on PATH.
  const root = makeApp();
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  scriptProgram(path.join(__dirname, 'fixtures', 'fake-seal.js'), path.join(bin, 'fake-kavrel-seal'));
  const saved = process.env.PATH;
  process.env.PATH = `${bin}${path.delimiter}${saved}`;
  try {
    const args = ['--client', './client', '--seal', 'fake-kavrel-seal', '--electron', 'electron', '--no-launch'];
    assert.equal(await run(args, root), 0);
  } finally {
    process.env.PATH = saved;
  }
});

test('run from another folder, the loop says to run it from the app', async () => {
  const elsewhere = fs.mkdtempSync(path.join(scratch, 'elsewhere-'));
  await assert.rejects(run(base, elsewhere), { message: /^no package.json in .*: run kavrel-dev from your app's folder \(npm run dev\)/ });
  assert.deepEqual(fs.readdirSync(elsewhere), []);
});

test('a local module the shipped code loads but that does not ship is refused', async () => {
  const root = makeApp();
  fs.writeFileSync(path.join(root, 'main.js'),
    "const { stageRelease } = require('./update.js');\nrequire('./src/view');\nrequire('node:fs');\n");
  fs.writeFileSync(path.join(root, 'update.js'), "module.exports = require('./lib/helper');\n");
  await assert.rejects(run([...base, '--ship', 'main.js', '--ship', 'src'], root),
    { message: /^main.js requires .\/update.js, which does not ship: add each local module the app loads with --ship/ });
  assert.equal(fs.existsSync(path.join(root, 'out', 'dev', 'resources', 'app.asar')), false);
  // Shipped, its own local module is checked in turn.
  await assert.rejects(run([...base, '--ship', 'main.js', '--ship', 'src', '--ship', 'update.js'], root),
    { message: /^update.js requires .\/lib\/helper, which does not ship/ });
  fs.mkdirSync(path.join(root, 'lib'));
  fs.writeFileSync(path.join(root, 'lib', 'helper.js'), '');
  assert.equal(await run([...base, '--ship', 'main.js', '--ship', 'src', '--ship', 'update.js', '--ship', 'lib'], root), 0);
});

test('a pending pair left in update/ is removed before the launch, and said', async () => {
  const root = makeApp();
  assert.equal(await run(base, root), 0);
  const update = path.join(root, 'out', 'dev', 'update');
  fs.writeFileSync(path.join(update, 'asar.key'), 'a 1.2.0 test pair');
  fs.writeFileSync(path.join(update, 'app.asar'), 'a 1.2.0 test pair');
  const said = [];
  const error = console.error;
  console.error = (line) => said.push(line);
  try {
    assert.equal(await run(base, root), 0);
  } finally {
    console.error = error;
  }
  assert.deepEqual(fs.readdirSync(update), []);
  assert.match(said.join('\n'), /removed the pending update in out.dev.update, which a launch would have installed over this build/);
});

test('with --log, the launch is followed by what the app wrote to its log, or that it wrote nothing', async () => {
  const root = makeApp();
  // A client that plays the launch: the app's log lines, then status 0.
  const client = scriptProgram(path.join(__dirname, 'fixtures', 'log-client.js'), path.join(root, 'client'));
  const log = path.join(root, 'logs', 'main.log');
  fs.mkdirSync(path.dirname(log));
  fs.writeFileSync(log, 'an earlier run\n');
  const args = ['--client', `./${path.basename(client)}`, '--seal', fakeSeal, '--electron', 'electron', '--log', 'logs/main.log'];
  const said = [];
  const error = console.error;
  console.error = (line) => said.push(line);
  process.env.KAVREL_TEST_LOG = log;
  try {
    process.env.KAVREL_TEST_LINES = 'kavrel-client: KAVREL_REFUSED FILE_UNREADABLE: open config.json.sealed\\n';
    assert.equal(await run(args, root), 0);
    process.env.KAVREL_TEST_LINES = '';
    assert.equal(await run(args, root), 0);
  } finally {
    console.error = error;
    delete process.env.KAVREL_TEST_LOG;
    delete process.env.KAVREL_TEST_LINES;
  }
  assert.deepEqual(said, [
    `kavrel-dev: the app wrote to ${log}:\n  kavrel-client: KAVREL_REFUSED FILE_UNREADABLE: open config.json.sealed`,
    `kavrel-dev: the app wrote nothing to ${log} during this run: it may have failed before its first line ` +
      '(is every module it loads shipped?)',
  ]);
});

test('kavrel-dev --help and -h print the usage and exit 0, doing nothing; an unknown argument exits 2', () => {
  const { spawnSync } = require('node:child_process');
  const dev = path.join(__dirname, '..', 'build-tools', 'dev.js');
  const root = makeApp();
  const cases = [
    [['--help'], 0, /^usage: kavrel-dev --client PATH --seal PATH/, ''],
    [['-h'], 0, /^usage: kavrel-dev /, ''],
    [['--client', './client', '--help'], 0, /^usage: kavrel-dev /, ''],
    [['--helps'], 2, /^$/, 'kavrel-dev: unknown argument: --helps\nusage: kavrel-dev '],
  ];
  for (const [args, status, stdout, stderr] of cases) {
    const r = spawnSync(process.execPath, [dev, ...args], { cwd: root, encoding: 'utf8' });
    assert.equal(r.status, status, `${args}: ${r.stderr}`);
    assert.match(r.stdout, stdout, String(args));
    assert.ok(r.stderr.startsWith(stderr), `${args}: ${r.stderr}`);
  }
  assert.equal(fs.existsSync(path.join(root, 'out')), false, 'nothing was made');
});

// electron-builder leaves a dependency's README, declarations, change log,
// tests and build leftovers out of app.asar (scripts/test-node.sh compares
// with its real build): the development archive holds what the built one
// does, no more.
test('the dev archive leaves out what electron-builder leaves out of a dependency and of the app', async () => {
  const root = makeApp();
  const extra = {
    'node_modules/dep/README.md': 'x'.repeat(44 * 1024),
    'node_modules/dep/index.d.ts': 'export {};',
    'node_modules/dep/CHANGELOG.md': '',
    'node_modules/dep/LICENSE': 'MIT',
    'node_modules/dep/test/dep.test.js': '',
    'node_modules/dep/lib/README.md': 'kept: not at the top',
    'node_modules/dep/lib/tool.exe': '',
    'node_modules/dep/lib/.gitignore': '',
    'node_modules/dep/node_modules/sub/README': '',
    'node_modules/dep/node_modules/sub/types.d.ts': '',
    'src/types.d.ts': '',
    'src/.DS_Store': '',
  };
  for (const [name, text] of Object.entries(extra)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  assert.equal(await run([...base, '--ship', 'main.js', '--ship', 'src'], root), 0);
  const archive = path.join(root, 'out', 'dev', 'resources', 'app.asar');
  const listed = asar.listPackage(archive, { isPack: false }).map((f) => f.split(path.sep).join('/')).sort();
  assert.deepEqual(listed, [
    '/main.js', '/node_modules', '/node_modules/dep', '/node_modules/dep/LICENSE', '/node_modules/dep/index.js',
    '/node_modules/dep/lib', '/node_modules/dep/lib/README.md',
    ...(process.platform === 'win32' ? ['/node_modules/dep/lib/tool.exe'] : []),
    '/node_modules/dep/node_modules', '/node_modules/dep/node_modules/sub',
    '/node_modules/dep/node_modules/sub/package.json', '/node_modules/dep/package.json',
    '/package.json', '/src', '/src/view.js',
  ]);
});
