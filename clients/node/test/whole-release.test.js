'use strict';
// Whole releases with the real launch: kavrel-seal whole makes release 2 of
// an installation whose "Kavrel" is a Node script that calls confirmStart()
// or not; the built kavrel-client switches to it and, without a
// confirmation, goes back, which rollbackReport() then says. Needs
// KAVREL_CLIENT and KAVREL_SEAL (see scripts/test-node.sh).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { confirmStart, rollbackReport } = require('..');
const { exe, nodeProgram } = require('./fixtures/programs');

function tool(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} must name the built program (see scripts/test-node.sh)`);
  return path.resolve(file);
}

// The executable: confirms its start when KAVREL_TEST_CONFIRM is set.
const kavrelScript = (release) => `#!/usr/bin/env node
// release ${release}
if (process.env.KAVREL_TEST_CONFIRM) {
  require(${JSON.stringify(path.join(__dirname, '..'))}).confirmStart({ execPath: __filename });
}
`;

async function appFolder(dir, version, seal, keyset) {
  fs.mkdirSync(path.join(dir, 'resources'), { recursive: true });
  const src = `${dir}-src`;
  fs.mkdirSync(src, { recursive: true });
  fs.writeFileSync(path.join(src, 'package.json'), JSON.stringify({ name: 'kavrel', version }));
  await asar.createPackage(src, path.join(dir, 'resources', 'app.asar'));
  // A program of its own on Windows (a Node made to run kavrel.js beside it).
  const script = `${dir}-kavrel.js`;
  fs.writeFileSync(script, kavrelScript(version));
  const bin = nodeProgram(script, path.join(dir, 'kavrel'));
  fs.writeFileSync(path.join(dir, 'locale.pak'), `locale of ${version}`);
  execFileSync(seal, ['release', '--keyset', keyset, '--asar', path.join(dir, 'resources', 'app.asar'),
    '--bin', bin, '--out', path.join(dir, 'keys')]);
}

// Under Wine a removed file of the built release can stay pending removal
// after the processes that read it have ended (not tracked down), and its
// folder cannot go: that leftover, in Wine's temporary folder, is said and
// left. Anywhere else a failure to clean up fails the test.
function removeScratch(scratch) {
  try {
    fs.rmSync(scratch, { recursive: true, force: true });
  } catch (err) {
    if (!exe || err.code !== 'ENOTEMPTY') throw err;
    console.log(`left ${scratch}: ${err.message}`);
  }
}

async function installation() {
  const client = tool('KAVREL_CLIENT');
  const seal = tool('KAVREL_SEAL');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-whole-'));
  const dir = (...p) => path.join(scratch, ...p);
  fs.mkdirSync(dir('client'));
  fs.copyFileSync(client, dir('client', `kavrel-client${exe}`));
  fs.chmodSync(dir('client', `kavrel-client${exe}`), 0o755);
  const keyset = dir('client', 'kavrel-client.keyset.json');
  execFileSync(seal, ['keygen', '--out', keyset]);
  execFileSync(seal, ['release-key', '--out', dir('release.key'), '--keys', dir('release-keys.json')]);
  await appFolder(dir('app'), '1.0.0', seal, keyset);
  fs.copyFileSync(dir('release-keys.json'), dir('app', 'keys', 'release-keys.json'));
  await appFolder(dir('unpacked'), '2.0.0', seal, keyset);
  execFileSync(seal, ['whole', '--app', dir('unpacked'), '--out', dir('next'),
    '--release-key', dir('release.key'), '--keys', dir('release-keys.json')]);
  const launch = (env = {}) => execFileSync(dir('client', `kavrel-client${exe}`),
    ['-method', 'verify-kavrel', '-key', dir('app', 'keys'), '-asar', dir('app', 'resources', 'app.asar'),
      '-bin', dir('app', `kavrel${exe}`), '-next', dir('next')],
    { env: { ...process.env, ...env }, stdio: 'pipe' });
  // The script that runs: the executable itself on Linux, kavrel.js beside
  // it on Windows; both are files of the release.
  const release = () => /release (\S+)/.exec(fs.readFileSync(dir('app', exe ? 'kavrel.js' : 'kavrel'), 'utf8'))[1];
  const where = { execPath: dir('app', `kavrel${exe}`) };
  return { scratch, dir, launch, release, where };
}

test('a whole release that never confirms goes back, and the module says so once', async () => {
  const i = await installation();
  try {
    i.launch();
    assert.equal(i.release(), '2.0.0');
    assert.equal(rollbackReport(i.where), null);
    i.launch();
    i.launch();
    assert.equal(i.release(), '1.0.0');
    assert.equal(fs.readFileSync(i.dir('app', 'locale.pak'), 'utf8'), 'locale of 1.0.0');
    const report = rollbackReport(i.where);
    assert.equal(report.from, '2.0.0');
    assert.equal(report.to, '1.0.0');
    assert.match(report.why, /not confirmed/);
    assert.equal(rollbackReport(i.where), null);
    assert.deepEqual(confirmStart(i.where), { confirmed: false, version: null });
  } finally {
    removeScratch(i.scratch);
  }
});

test('a whole release whose Kavrel calls confirmStart() stays', async () => {
  const i = await installation();
  try {
    for (let n = 0; n < 4; n++) i.launch({ KAVREL_TEST_CONFIRM: '1' });
    assert.equal(i.release(), '2.0.0');
    assert.equal(rollbackReport(i.where), null);
    assert.deepEqual(confirmStart(i.where), { confirmed: true, version: '2.0.0' });
  } finally {
    removeScratch(i.scratch);
  }
});
