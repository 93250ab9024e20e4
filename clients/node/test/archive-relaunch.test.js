'use strict';
// Protected files inside app.asar, and restarts through the client; no
// built client needed (test/fixtures/fake-client.js plays it).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { readProtectedFile, relaunch, launchArgs } = require('..');
const { isInsideArchive } = require('../asar-read.js');
const { patchFs } = require('./fixtures/asar-fs.js');

const { scriptProgram } = require('./fixtures/programs.js');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-archive-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
const fakeClient = scriptProgram(path.join(__dirname, 'fixtures', 'fake-client.js'), path.join(scratch, 'fake-client'));
const report = (text) => ({ stderr: `panic: ${text}\n\nkavrel-client: stopped, method="verify-file"\n`, status: 2 });

test('a path is inside an archive when one of its folders ends in .asar', () => {
  const cases = [
    ['/opt/kavrel/resources/app.asar/config.json.sealed', true],
    ['/opt/kavrel/resources/app.asar/sub/x.sealed', true],
    ['C:\\Kavrel\\resources\\App.ASAR\\config.json.sealed', process.platform === 'win32'],
    ['/opt/kavrel/resources/app.asar', false],
    ['/opt/kavrel/resources/config.json.sealed', false],
    ['/opt/kavrel/resources/app.asar.unpacked/x.sealed', false],
  ];
  for (const [file, want] of cases) assert.equal(isInsideArchive(file), want, file);
});

test('a protected file inside app.asar is read through fs into an owner-only copy, removed after', async (t) => {
  // A real archive; the "sealed files" in it are the fake client's plans.
  const app = path.join(scratch, 'app');
  fs.mkdirSync(path.join(app, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(app, 'package.json'), '{"name":"a","version":"1.0.0"}');
  fs.writeFileSync(path.join(app, 'sub', 'stat.sealed'), JSON.stringify({ statIn: true }));
  fs.writeFileSync(path.join(app, 'damaged.sealed'), JSON.stringify(report('cipher: message authentication failed')));
  const archive = path.join(scratch, 'resources', 'app.asar');
  await asar.createPackage(app, archive);
  const tmp = path.join(scratch, 'tmp');
  fs.mkdirSync(tmp);
  // os.tmpdir(): TMPDIR on POSIX, TMP or TEMP on Windows.
  const tmpVars = ['TMPDIR', 'TMP', 'TEMP'];
  const savedTmp = tmpVars.map((v) => process.env[v]);
  for (const v of tmpVars) process.env[v] = tmp;
  const unpatch = patchFs(); // Electron's fs
  t.after(() => {
    // Node's rm keeps the lstat it first met, Electron's here: it would take
    // the archive for a folder.
    fs.unlinkSync(archive);
    unpatch();
    tmpVars.forEach((v, i) => {
      if (savedTmp[i] === undefined) delete process.env[v];
      else process.env[v] = savedTmp[i];
    });
  });
  const tokenPath = path.join(scratch, 'token.json');
  fs.writeFileSync(tokenPath, '{}'); // a whole token for the fake client
  const options = { clientPath: fakeClient, tokenPath };

  const got = JSON.parse(await readProtectedFile(path.join(archive, 'sub', 'stat.sealed'), options));
  assert.equal(path.dirname(path.dirname(got.file)), tmp);
  assert.equal(path.basename(got.file), 'stat.sealed');
  if (process.platform !== 'win32') assert.equal(got.mode, 0o600);
  assert.deepEqual(fs.readdirSync(tmp), [], 'the copy was removed');

  // A refusal and a file missing from the archive remove the copy too.
  await assert.rejects(readProtectedFile(path.join(archive, 'damaged.sealed'), options), {
    code: 'KAVREL_REFUSED',
    reason: 'FILE_DAMAGED',
  });
  await assert.rejects(readProtectedFile(path.join(archive, 'missing.sealed'), options), { code: 'ENOENT' });
  assert.deepEqual(fs.readdirSync(tmp), []);
});

test('relaunch starts kavrel-client with the launch options once this Kavrel ends', () => {
  const calls = [];
  // Electron's relauncher inherits the environment as it is at the call:
  // the new launch learns which Kavrel is ending.
  const app = {
    relaunch: (o) => calls.push(['relaunch', o, process.env.KAVREL_RELAUNCH_FROM]),
    exit: (code) => calls.push(['exit', code]),
  };
  delete process.env.KAVREL_RELAUNCH_FROM;
  relaunch({ app, clientPath: fakeClient });
  assert.deepEqual(calls, [['relaunch', { execPath: fakeClient, args: launchArgs() }, String(process.pid)], ['exit', 0]]);
  delete process.env.KAVREL_RELAUNCH_FROM;

  // No client: said at once, and nothing ends.
  calls.length = 0;
  const missing = path.join(scratch, 'no-client');
  assert.throws(() => relaunch({ app, clientPath: missing }), { code: 'KAVREL_NO_CLIENT', clientPath: missing });
  assert.throws(() => relaunch({ app, clientPath: scratch }), { code: 'KAVREL_NO_CLIENT' });
  assert.throws(() => relaunch({ app, clientPath: fakeClient, args: '-method' }), TypeError);
  assert.deepEqual(calls, []);
  assert.equal(process.env.KAVREL_RELAUNCH_FROM, undefined);
});

test('launchArgs are the documented layout, as absolute paths', () => {
  const dir = path.join(scratch, 'Kavrel');
  const execPath = path.join(dir, 'Kavrel.exe');
  const layout = (resources) => ['-method', 'verify-kavrel', '-key', path.join(dir, 'keys'),
    '-asar', path.join(resources, 'app.asar'), '-bin', execPath, '-next', path.join(dir, 'update')];
  assert.deepEqual(launchArgs({ execPath, resourcesPath: path.join(dir, 'resources') }), layout(path.join(dir, 'resources')));
  // Plain Node has no process.resourcesPath: the resources folder beside.
  assert.deepEqual(launchArgs({ execPath, resourcesPath: undefined }), layout(path.join(dir, 'resources')));
  assert.deepEqual(launchArgs({ execPath, resourcesPath: '/elsewhere' }), layout('/elsewhere'));
});

test('the stand-in of Electron\'s fs takes an archive for a folder; original-fs reads it as a file', async (t) => {
  const app = path.join(scratch, 'standin-app');
  fs.mkdirSync(path.join(app, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(app, 'sub', 'a.txt'), 'inside');
  const archive = path.join(scratch, 'standin.asar');
  await asar.createPackage(app, archive);
  const size = fs.statSync(archive).size;
  const unpatch = patchFs();
  t.after(() => {
    fs.unlinkSync(archive);
    unpatch();
  });
  const inside = path.join(archive, 'sub', 'a.txt');
  assert.ok(fs.statSync(archive).isDirectory());
  assert.ok((await fs.promises.stat(inside)).isFile());
  assert.equal(fs.readFileSync(inside, 'utf8'), 'inside');
  const fh = await fs.promises.open(inside, 'r'); // a copy taken out of the archive
  assert.equal(await fh.readFile('utf8'), 'inside');
  await fh.close();
  for (const [name, op] of [
    ['open', () => fs.promises.open(archive, 'r')],
    ['copyFile', () => fs.promises.copyFile(archive, path.join(scratch, 'copy'))],
    ['readFile', () => fs.promises.readFile(archive)],
    ['createReadStream', () => new Promise((resolve, reject) => fs.createReadStream(archive).on('error', reject).on('end', resolve).resume())],
  ]) {
    await assert.rejects(op(), { code: 'ENOENT' }, name);
  }
  const original = require('original-fs');
  assert.equal(process.versions.electron, 'stand-in');
  assert.equal((await original.promises.readFile(archive)).length, size);
  const oh = await original.promises.open(archive, 'r');
  assert.equal((await oh.stat()).size, size);
  await oh.close();
});
