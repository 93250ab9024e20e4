'use strict';
// stageUpdate against the native kavrel-client and kavrel-seal: what it
// stages, what it refuses, and what a launch does with the folder it leaves,
// also when it is killed before any one of its file operations. Needs
// KAVREL_CLIENT and KAVREL_SEAL (see scripts/test-node.sh) and Debian's
// bsdiff for the patches.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const { createHash } = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { exe, exitingProgram } = require('./fixtures/programs.js');
const { stageUpdate } = require('..');

let scratch;
let client;
let seal;
const dir = (...p) => path.join(scratch, ...p);
const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const archives = {}; // version (or 'none') -> { asar, key, sha256 }
let patch; // 1.0.0 -> 1.1.0

function tool(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} must name the built program (see scripts/test-node.sh)`);
  return path.resolve(file);
}

async function release(name, version) {
  const src = dir('src', name);
  fs.mkdirSync(src, { recursive: true });
  const json = version === null ? { name: 'kavrel' } : { name: 'kavrel', version };
  fs.writeFileSync(path.join(src, 'package.json'), JSON.stringify(json));
  fs.writeFileSync(path.join(src, 'main.js'), `// ${name}\n`.repeat(20000));
  const out = dir('pending', name);
  const built = dir('built', `${name}.asar`);
  fs.mkdirSync(path.dirname(built), { recursive: true });
  await asar.createPackage(src, built);
  // An archive without a version is vouched for only when asked.
  const allow = version === null ? ['--allow-no-version'] : [];
  execFileSync(seal, ['pending', '--keyset', dir('keyset.json'), '--asar', built, '--out', out, ...allow]);
  archives[name] = { asar: built, key: path.join(out, 'asar.key'), sha256: sha256(built) };
}

before(async () => {
  client = tool('KAVREL_CLIENT');
  seal = tool('KAVREL_SEAL');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-stage-'));
  execFileSync(seal, ['keygen', '--out', dir('keyset.json')]);
  for (const version of ['0.9.0', '1.0.0', '1.1.0']) await release(version, version);
  await release('none', null);
  patch = dir('1.0.0-1.1.0.patch');
  execFileSync(seal, ['diff', '--old', archives['1.0.0'].asar, '--new', archives['1.1.0'].asar, '--out', patch]);
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// An installation of 1.0.0 whose update folder still holds the pair it was
// installed from, as a launch leaves it.
let installs = 0;
function installation() {
  const root = dir(`inst-${++installs}`);
  fs.mkdirSync(path.join(root, 'resources'), { recursive: true });
  fs.mkdirSync(path.join(root, 'tmp'));
  fs.copyFileSync(client, path.join(root, `kavrel-client${exe}`));
  fs.chmodSync(path.join(root, `kavrel-client${exe}`), 0o755);
  fs.copyFileSync(dir('keyset.json'), path.join(root, 'kavrel-client.keyset.json'));
  const kavrel = exitingProgram(path.join(root, 'kavrel'));
  const installed = path.join(root, 'resources', 'app.asar');
  fs.copyFileSync(archives['1.0.0'].asar, installed);
  execFileSync(seal, ['release', '--keyset', dir('keyset.json'), '--asar', installed,
    '--bin', kavrel, '--out', path.join(root, 'keys')]);
  fs.mkdirSync(path.join(root, 'update'));
  fs.copyFileSync(archives['1.0.0'].asar, path.join(root, 'update', 'app.asar'));
  fs.copyFileSync(archives['1.0.0'].key, path.join(root, 'update', 'asar.key'));
  return { root, installed, update: path.join(root, 'update') };
}

// A user's launch from the installation folder; the archive it leaves installed.
function launch(inst) {
  const tmp = path.join(inst.root, 'tmp');
  const run = spawnSync(`./kavrel-client${exe}`,
    ['-method', 'verify-kavrel', '-key', 'keys', '-asar', 'resources/app.asar', '-bin', `kavrel${exe}`, '-next', 'update'],
    { cwd: inst.root, env: { ...process.env, TMPDIR: tmp, TMP: tmp, TEMP: tmp }, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `launch: ${run.stderr}`);
  return sha256(inst.installed);
}

const fullOptions = (inst, version = '1.1.0') => ({
  pendingDir: inst.update,
  manifest: archives[version].key,
  archive: archives[version].asar,
  installedArchive: inst.installed,
  sha256: archives[version].sha256,
});

const patchOptions = (inst) => ({
  pendingDir: inst.update,
  manifest: archives['1.1.0'].key,
  patch,
  installedArchive: inst.installed,
  sha256: archives['1.1.0'].sha256,
  clientPath: path.join(inst.root, `kavrel-client${exe}`),
});

test('a whole archive or a patch is staged, and the next launch installs it', async () => {
  for (const [name, options] of [['archive', fullOptions], ['patch', patchOptions]]) {
    const inst = installation();
    const staged = await stageUpdate(options(inst));
    assert.deepEqual(staged, {
      version: '1.1.0',
      sha256: archives['1.1.0'].sha256,
      archive: path.join(inst.update, 'app.asar'),
      manifest: path.join(inst.update, 'asar.key'),
      statement: null,
      releaseKeys: null,
    }, name);
    assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key'], name);
    assert.equal(launch(inst), archives['1.1.0'].sha256, name);
  }
});

// Inside Electron, fs takes an archive for a folder: app.asar cannot be
// opened or copied through it (test/fixtures/asar-fs.js).
test('inside Electron, a whole archive and a patch are staged from .asar files', () => {
  for (const [name, options] of [['archive', fullOptions], ['patch', patchOptions]]) {
    const inst = installation();
    const run = spawnSync(process.execPath,
      ['-r', path.join(__dirname, 'fixtures', 'electron-fs-preload.js'),
        path.join(__dirname, 'fixtures', 'stage-update-child.js'), JSON.stringify(options(inst))],
      { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, `${name}: ${run.stderr}`);
    assert.equal(JSON.parse(run.stdout).version, '1.1.0', name);
    assert.equal(launch(inst), archives['1.1.0'].sha256, name);
  }
});

test('a missing update folder is made; the manifest may be given as bytes', async () => {
  const inst = installation();
  fs.rmSync(inst.update, { recursive: true });
  const pendingDir = path.join(inst.update, 'nested');
  const staged = await stageUpdate({
    ...fullOptions(inst),
    pendingDir,
    manifest: fs.readFileSync(archives['1.1.0'].key),
    sha256: archives['1.1.0'].sha256.toUpperCase(),
  });
  assert.equal(staged.version, '1.1.0');
  assert.ok(fs.readFileSync(path.join(pendingDir, 'asar.key')).equals(fs.readFileSync(archives['1.1.0'].key)));
});

test('refusals name their reason, and leave the folder as it was', async () => {
  const garbage = dir('garbage.patch');
  fs.writeFileSync(garbage, 'BSDIFF40 this is no patch');
  const cases = [
    {
      name: 'digest differs',
      options: (inst) => ({ ...fullOptions(inst), sha256: archives['0.9.0'].sha256 }),
      reason: 'DIGEST_MISMATCH',
      message: new RegExp(`SHA-256 is ${archives['1.1.0'].sha256}, not the expected ${archives['0.9.0'].sha256}`),
    },
    {
      // bsdiff applies to any base; only the digest tells.
      name: 'patch on the wrong base',
      options: (inst) => {
        fs.copyFileSync(archives['0.9.0'].asar, dir('wrong-base.asar'));
        return { ...patchOptions(inst), installedArchive: dir('wrong-base.asar') };
      },
      reason: 'DIGEST_MISMATCH',
      message: /is .*wrong-base\.asar the archive the patch was made from\?/,
    },
    {
      name: 'patch that does not apply',
      options: (inst) => ({ ...patchOptions(inst), patch: garbage }),
      reason: 'PATCH_FAILED',
      message: /^the patch .*garbage\.patch does not apply to .*app\.asar: (corrupt patch|unexpected EOF)$/,
    },
    {
      name: 'older',
      options: (inst) => fullOptions(inst, '0.9.0'),
      reason: 'NOT_NEWER',
      message: /\(version 0\.9\.0\) is not newer than .*app\.asar \(version 1\.0\.0\)/,
    },
    {
      name: 'equal',
      options: (inst) => fullOptions(inst, '1.0.0'),
      reason: 'NOT_NEWER',
      message: /\(version 1\.0\.0\) is not newer than .* \(version 1\.0\.0\)/,
    },
    {
      name: 'no version',
      options: (inst) => fullOptions(inst, 'none'),
      reason: 'NOT_NEWER',
      message: /\(no version\) is not newer than .* \(version 1\.0\.0\)/,
    },
  ];
  for (const c of cases) {
    const inst = installation();
    await assert.rejects(stageUpdate(c.options(inst)), (err) => {
      assert.equal(err.code, 'KAVREL_STAGE_REFUSED', c.name);
      assert.equal(err.reason, c.reason, c.name);
      assert.match(err.message, c.message, c.name);
      return true;
    });
    assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key'], `${c.name}: no staged file left`);
    assert.equal(sha256(path.join(inst.update, 'app.asar')), archives['1.0.0'].sha256, `${c.name}: the staged pair is kept`);
    assert.equal(launch(inst), archives['1.0.0'].sha256, c.name);
  }
});

test('a download whose digest differs is refused from its hash alone, its header never read', () => {
  const inst = installation();
  const damaged = dir('damaged.asar');
  const bytes = fs.readFileSync(archives['1.1.0'].asar);
  bytes[bytes.length - 1] ^= 1;
  fs.writeFileSync(damaged, bytes);
  const run = spawnSync(process.execPath,
    ['-r', path.join(__dirname, 'fixtures', 'kill-at-fs-op.js'),
      path.join(__dirname, 'fixtures', 'stage-update-child.js'), JSON.stringify({ ...fullOptions(inst), archive: damaged })],
    { env: { ...process.env, KAVREL_FS_LOG: '1' }, encoding: 'utf8', timeout: 60000 });
  assert.match(run.stderr, /^KAVREL_STAGE_REFUSED \(DIGEST_MISMATCH\): the new archive's SHA-256 is /m);
  // The hash reads 1 MiB at a time; the version reader would stat the file
  // and read its pickles and header.
  const ops = run.stderr.split('\n').filter((line) => line.startsWith('fs: '));
  assert.ok(ops.includes('fs: read 1048576'), ops.join(', '));
  assert.deepEqual(ops.filter((op) => /^fs: (read \d+|stat)$/.test(op)), ops.filter((op) => op === 'fs: read 1048576'));
});

test('on Windows, a pending file held by a launch is a refusal to retry, and a later stage succeeds', () => {
  // A launch installing holds update\\app.asar and update\\asar.key without
  // delete sharing: removing or replacing them fails until it ends.
  for (const [op, name] of [['rm', 'asar.key'], ['rename', 'app.asar'], ['rename', 'asar.key']]) {
    for (const code of ['EPERM', 'EBUSY', 'EACCES']) {
      const what = `${op} ${name} ${code}`;
      const inst = installation();
      const run = spawnSync(process.execPath,
        ['-r', path.join(__dirname, 'fixtures', 'kill-at-fs-op.js'),
          path.join(__dirname, 'fixtures', 'stage-update-child.js'), JSON.stringify(fullOptions(inst))],
        { env: { ...process.env, KAVREL_FAIL: `${op}:${name}:${code}`, KAVREL_PLATFORM: 'win32' }, encoding: 'utf8', timeout: 60000 });
      assert.equal(run.status, 1, what);
      assert.match(run.stderr, new RegExp(`^KAVREL_STAGE_REFUSED \\(PENDING_IN_USE, retryable\\): .*${name} is in use \\(${code}\\): ` +
        'a launch may be installing from .*; try again once it has ended$', 'm'), what);
      assert.ok(!fs.readdirSync(inst.update).some((f) => f.includes('.staging-')), `${what}: staged files removed`);
      assert.equal(launch(inst), archives['1.0.0'].sha256, what);
      const again = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'stage-update-child.js'), JSON.stringify(fullOptions(inst))],
        { encoding: 'utf8', timeout: 60000 });
      assert.equal(again.status, 0, `${what}: ${again.stderr}`);
      assert.equal(launch(inst), archives['1.1.0'].sha256, what);
    }
  }
  // Elsewhere these codes are the system's own errors (rights, mounts). On
  // Windows a module made to believe it runs on Linux flushes folders, which
  // Windows cannot open: this half needs a POSIX system.
  if (process.platform === 'win32') return;
  const inst = installation();
  const run = spawnSync(process.execPath,
    ['-r', path.join(__dirname, 'fixtures', 'kill-at-fs-op.js'),
      path.join(__dirname, 'fixtures', 'stage-update-child.js'), JSON.stringify(fullOptions(inst))],
    { env: { ...process.env, KAVREL_FAIL: 'rename:app.asar:EACCES', KAVREL_PLATFORM: 'linux' }, encoding: 'utf8' });
  assert.match(run.stderr, /^EACCES: EACCES: injected, rename /m);
});

test('options are checked before the folder is touched', async () => {
  const inst = installation();
  const pendingDir = dir('never-made');
  const good = { ...fullOptions(inst), pendingDir };
  const cases = [
    [{ ...good, sha256: undefined }, TypeError, /sha256 must be/],
    [{ ...good, sha256: 'ab' }, TypeError, /sha256 must be/],
    [{ ...good, patch }, TypeError, /exactly one of archive/],
    [{ ...good, archive: undefined }, TypeError, /exactly one of archive/],
    [{ ...good, archive: undefined, patch, installedArchive: undefined }, TypeError, /installedArchive must be/],
    [{ ...good, manifest: 42 }, TypeError, /manifest must be/],
    [{ ...good, pendingDir: '' }, TypeError, /pendingDir must be/],
    [{ ...good, runTimeoutMs: 2 ** 31 }, RangeError, /runTimeoutMs must be at most 2147483647/],
    [{ ...good, runTimeoutMs: 0 }, RangeError, /runTimeoutMs must be/],
    [null, TypeError, /options must be an object/],
  ];
  for (const [options, type, message] of cases) {
    await assert.rejects(stageUpdate(options), (err) => err instanceof type && message.test(err.message));
  }
  assert.equal(fs.existsSync(pendingDir), false);
});

// The child runs stageUpdate and is killed before its Nth file operation.
function stageKilledAt(options, killAt) {
  return spawnSync(process.execPath,
    ['-r', path.join(__dirname, 'fixtures', 'kill-at-fs-op.js'),
      path.join(__dirname, 'fixtures', 'stage-update-child.js'), JSON.stringify(options)],
    { env: { ...process.env, KAVREL_KILL_AT: String(killAt) }, encoding: 'utf8', timeout: 60000 });
}

test('killed before any one of its file operations, then a launch and a second stage', async () => {
  for (const [name, options] of [['archive', fullOptions], ['patch', patchOptions]]) {
    const seen = new Set();
    let killAt = 1;
    for (;; killAt++) {
      const inst = installation();
      const run = stageKilledAt(options(inst), killAt);
      // Windows reports no signal for a process killed by itself: its last words.
      const killed = run.signal === 'SIGKILL' || run.stderr.includes('kill-at-fs-op: killing this process');
      if (!killed) assert.equal(run.status, 0, `${name}: ${run.stderr}`);
      // What was left, twice: once for a launch, once for a second stage.
      const again = { root: `${inst.root}-again` };
      fs.cpSync(inst.root, again.root, { recursive: true });
      again.installed = path.join(again.root, 'resources', 'app.asar');
      again.update = path.join(again.root, 'update');

      const installed = launch(inst);
      assert.ok([archives['1.0.0'].sha256, archives['1.1.0'].sha256].includes(installed),
        `${name}, killed at ${killAt}: a wrong archive was installed`);
      seen.add(installed === archives['1.1.0'].sha256 ? 'new' : 'old');

      assert.equal((await stageUpdate(options(again))).version, '1.1.0', `${name}, killed at ${killAt}`);
      assert.deepEqual(fs.readdirSync(again.update).sort(), ['app.asar', 'asar.key']);
      assert.equal(launch(again), archives['1.1.0'].sha256, `${name}, killed at ${killAt}`);
      fs.rmSync(inst.root, { recursive: true });
      fs.rmSync(again.root, { recursive: true });
      if (!killed) break;
    }
    // From before the first operation to after the last one.
    assert.ok(killAt > 15, `${name}: only ${killAt - 1} operations`);
    console.log(`${name}: killed before each of ${killAt - 1} file operations`);
    assert.deepEqual([...seen].sort(), ['new', 'old'], name);
  }
});
