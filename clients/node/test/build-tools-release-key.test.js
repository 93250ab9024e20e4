'use strict';
// The build-tool step and the release key: the trust file named by the
// build goes into keys/, and an app that holds a release key's private key
// (a file in the folder, or packed in the archive) is refused before any
// manifest is written. Needs KAVREL_SEAL: the built kavrel-seal.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { forgePostPackage } = require('../build-tools');

let scratch;
let settings;
const dir = (...p) => path.join(scratch, ...p);

before(() => {
  const seal = process.env.KAVREL_SEAL;
  if (!seal) throw new Error('KAVREL_SEAL must name the built kavrel-seal (see scripts/test-node.sh)');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-release-key-'));
  fs.writeFileSync(dir('kavrel-client.exe'), 'MZ stand-in client');
  settings = { keyset: dir('keyset.json'), seal, client: dir('kavrel-client.exe') };
  execFileSync(seal, ['keygen', '--out', settings.keyset]);
  execFileSync(seal, ['release-key', '--out', dir('release.key'), '--keys', dir('release-keys.json')]);
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// A packaged app whose archive holds `extra` (name: content) beside the
// fixture app's files.
async function packagedApp(name, extra = {}) {
  const src = dir('src', name);
  fs.cpSync(path.join(__dirname, 'fixtures', 'app'), src, { recursive: true });
  for (const [f, content] of Object.entries(extra)) {
    fs.mkdirSync(path.dirname(path.join(src, f)), { recursive: true });
    fs.writeFileSync(path.join(src, f), content);
  }
  const appOutDir = dir('dist', name);
  fs.mkdirSync(path.join(appOutDir, 'resources'), { recursive: true });
  fs.writeFileSync(path.join(appOutDir, 'Kavrel.exe'), 'MZ stand-in executable');
  await asar.createPackage(src, path.join(appOutDir, 'resources', 'app.asar'));
  return appOutDir;
}

const release = (appOutDir, more = {}) => forgePostPackage({ executableName: 'Kavrel', ...settings, ...more })(
  { packagerConfig: {} }, { platform: 'win32', arch: 'ia32', outputPaths: [appOutDir] });

test('releaseKeys: the trust file goes into keys/ beside the manifests', async () => {
  const appOutDir = await packagedApp('signed');
  await release(appOutDir, { releaseKeys: dir('release-keys.json') });
  assert.deepEqual(fs.readdirSync(path.join(appOutDir, 'keys')).sort(), ['asar.key', 'bin.key', 'release-keys.json']);
  assert.deepEqual(fs.readFileSync(path.join(appOutDir, 'keys', 'release-keys.json')), fs.readFileSync(dir('release-keys.json')));
});

test('the private release key is refused wherever it would ship', async () => {
  const pem = fs.readFileSync(dir('release.key'), 'utf8');
  const cases = [
    { name: 'the private key given as releaseKeys', more: { releaseKeys: dir('release.key') },
      message: /releaseKeys \(KAVREL_RELEASE_KEYS\) .*release\.key is a private key, not the trust file/ },
    { name: 'packed in the archive, Windows line ends', extra: { 'config/signing.pem': pem.replace(/\n/g, '\r\n') },
      message: /resources[\\/]app\.asar in the packaged app holds a release key's private key/ },
    { name: 'a file beside the executable', beside: { 'keys-backup/release.key': pem },
      message: /keys-backup[\\/]release\.key in the packaged app holds a release key's private key/ },
  ];
  for (const c of cases) {
    const appOutDir = await packagedApp(c.name.replace(/\W+/g, '-'), c.extra);
    for (const [f, content] of Object.entries(c.beside ?? {})) {
      fs.mkdirSync(path.dirname(path.join(appOutDir, f)), { recursive: true });
      fs.writeFileSync(path.join(appOutDir, f), content);
    }
    await assert.rejects(release(appOutDir, c.more), c.message, c.name);
    assert.ok(!fs.existsSync(path.join(appOutDir, 'keys')), `${c.name}: manifests were written`);
  }
  // Another kind of private key (an app's own TLS key, RSA) is the app's business.
  const rsa = require('node:crypto').generateKeyPairSync('rsa', { modulusLength: 1024 })
    .privateKey.export({ type: 'pkcs8', format: 'pem' });
  const appOutDir = await packagedApp('rsa', { 'tls/key.pem': rsa });
  await release(appOutDir);
  assert.ok(fs.existsSync(path.join(appOutDir, 'keys', 'asar.key')));
});
