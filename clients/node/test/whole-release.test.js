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
  fs.writeFileSync(path.join(dir, 'kavrel'), kavrelScript(version), { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'locale.pak'), `locale of ${version}`);
  execFileSync(seal, ['release', '--keyset', keyset, '--asar', path.join(dir, 'resources', 'app.asar'),
    '--bin', path.join(dir, 'kavrel'), '--out', path.join(dir, 'keys')]);
}

async function installation() {
  const client = tool('KAVREL_CLIENT');
  const seal = tool('KAVREL_SEAL');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-whole-'));
  const dir = (...p) => path.join(scratch, ...p);
  fs.mkdirSync(dir('client'));
  fs.copyFileSync(client, dir('client', 'kavrel-client'));
  fs.chmodSync(dir('client', 'kavrel-client'), 0o755);
  const keyset = dir('client', 'kavrel-client.keyset.json');
  execFileSync(seal, ['keygen', '--out', keyset]);
  execFileSync(seal, ['release-key', '--out', dir('release.key'), '--keys', dir('release-keys.json')]);
  await appFolder(dir('app'), '1.0.0', seal, keyset);
  fs.copyFileSync(dir('release-keys.json'), dir('app', 'keys', 'release-keys.json'));
  await appFolder(dir('unpacked'), '2.0.0', seal, keyset);
  execFileSync(seal, ['whole', '--app', dir('unpacked'), '--out', dir('next'),
    '--release-key', dir('release.key'), '--keys', dir('release-keys.json')]);
  const launch = (env = {}) => execFileSync(dir('client', 'kavrel-client'),
    ['-method', 'verify-kavrel', '-key', dir('app', 'keys'), '-asar', dir('app', 'resources', 'app.asar'),
      '-bin', dir('app', 'kavrel'), '-next', dir('next')],
    { env: { ...process.env, ...env }, stdio: 'pipe' });
  const release = () => /release (\S+)/.exec(fs.readFileSync(dir('app', 'kavrel'), 'utf8'))[1];
  const where = { execPath: dir('app', 'kavrel') };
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
    fs.rmSync(i.scratch, { recursive: true, force: true });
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
    fs.rmSync(i.scratch, { recursive: true, force: true });
  }
});
