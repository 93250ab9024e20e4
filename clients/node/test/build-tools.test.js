'use strict';
// The build-tool step on a real unpacked app folder (stand-in files: no
// Electron binary here), driven with the context objects electron-builder
// and Forge pass. Needs KAVREL_SEAL: the built kavrel-seal.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { electronBuilderHooks, forgePostPackage } = require('../build-tools');

let scratch;
let seal;
let settings;
const dir = (...p) => path.join(scratch, ...p);

// What electron-builder's packaging leaves: the executable, its archive.
async function unpackedApp(name, exe) {
  const appOutDir = dir('dist', name);
  fs.mkdirSync(path.join(appOutDir, 'resources'), { recursive: true });
  fs.writeFileSync(path.join(appOutDir, exe), 'MZ stand-in executable');
  await asar.createPackage(path.join(__dirname, 'fixtures', 'app'),
    path.join(appOutDir, 'resources', 'app.asar'));
  return appOutDir;
}

function verify(appOutDir, exe) {
  execFileSync(seal, ['verify', '--keyset', settings.keyset, '--key', path.join(appOutDir, 'keys'),
    '--asar', path.join(appOutDir, 'resources', 'app.asar'), '--bin', path.join(appOutDir, exe)]);
}

before(() => {
  seal = process.env.KAVREL_SEAL;
  if (!seal) throw new Error('KAVREL_SEAL must name the built kavrel-seal (see scripts/test-node.sh)');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-build-'));
  fs.writeFileSync(dir('kavrel-client.exe'), 'MZ stand-in client');
  settings = { keyset: dir('keyset.json'), seal, client: dir('kavrel-client.exe') };
  execFileSync(seal, ['keygen', '--out', settings.keyset]);
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('electron-builder: manifests vouch for the executable as fuses and signing left it', async () => {
  const appOutDir = await unpackedApp('win-ia32-unpacked', 'Kavrel.exe');
  const hooks = electronBuilderHooks(settings);
  const Arch = { ia32: 0, x64: 1 };
  await hooks.afterPack({
    outDir: dir('dist'),
    appOutDir,
    electronPlatformName: 'win32',
    arch: Arch.ia32,
    targets: [],
    packager: { appInfo: { productFilename: 'Kavrel' }, executableName: 'kavrel' },
  });
  assert.deepEqual(fs.readdirSync(appOutDir).sort(),
    ['Kavrel.exe', 'kavrel-client.exe', 'kavrel-client.keyset.json', 'resources']);
  assert.equal(fs.readFileSync(path.join(appOutDir, 'kavrel-client.exe'), 'utf8'), 'MZ stand-in client');

  // What electron-builder does between the two hooks: fuses, then signing.
  fs.appendFileSync(path.join(appOutDir, 'Kavrel.exe'), ' fuses flipped, signature appended');

  const nsis = { targetPresentableName: 'nsis', file: dir('dist', 'Kavrel Setup 1.0.0.exe'), arch: null };
  await hooks.artifactBuildStarted(nsis);
  verify(appOutDir, 'Kavrel.exe');
  assert.deepEqual(fs.readdirSync(path.join(appOutDir, 'keys')).sort(), ['asar.key', 'bin.key']);

  // A second distributable of the same folder does not write the manifests again.
  const before = fs.readFileSync(path.join(appOutDir, 'keys', 'bin.key'));
  await hooks.artifactBuildStarted({ targetPresentableName: 'zip', file: dir('dist', 'k.zip'), arch: Arch.ia32 });
  assert.ok(fs.readFileSync(path.join(appOutDir, 'keys', 'bin.key')).equals(before));
});

test('electron-builder: a Linux folder gets kavrel-client under its own name', async () => {
  const appOutDir = await unpackedApp('linux-unpacked', 'kavrel');
  const hooks = electronBuilderHooks(settings);
  await hooks.afterPack({
    outDir: dir('dist'), appOutDir, electronPlatformName: 'linux', arch: 1, targets: [],
    packager: { appInfo: { productFilename: 'Kavrel' }, executableName: 'kavrel' },
  });
  await hooks.artifactBuildStarted({ targetPresentableName: 'AppImage', file: dir('dist', 'k.AppImage'), arch: 1 });
  verify(appOutDir, 'kavrel');
  assert.ok(fs.existsSync(path.join(appOutDir, 'kavrel-client')));
});

test('the key set in the packaged app is owner-only, also in a .deb made from the folder', async (t) => {
  // POSIX permission bits and dpkg-deb: a Linux package, built on Linux.
  if (process.platform === 'win32') return t.skip('a .deb is built on Linux: Windows keeps no POSIX modes and has no dpkg-deb');
  // Whatever the publisher's own copy allows.
  fs.chmodSync(settings.keyset, 0o644);
  const appOutDir = await unpackedApp('linux-deb', 'kavrel');
  await electronBuilderHooks(settings).afterPack({
    outDir: dir('dist'), appOutDir, electronPlatformName: 'linux', arch: 1, targets: [],
    packager: { appInfo: { productFilename: 'Kavrel' }, executableName: 'kavrel' },
  });
  assert.equal(fs.statSync(path.join(appOutDir, 'kavrel-client.keyset.json')).mode & 0o777, 0o600);
  // What a deb target does with the folder: its files under /opt, root-owned, modes kept.
  const root = dir('deb-root');
  fs.mkdirSync(path.join(root, 'DEBIAN'), { recursive: true });
  fs.writeFileSync(path.join(root, 'DEBIAN', 'control'),
    'Package: kavrel\nVersion: 1.0.0\nArchitecture: all\nMaintainer: K <k@kavrel.example>\nDescription: Kavrel\n');
  fs.cpSync(appOutDir, path.join(root, 'opt', 'Kavrel'), { recursive: true });
  execFileSync('dpkg-deb', ['--root-owner-group', '--build', root, dir('kavrel.deb')], { stdio: 'ignore' });
  const listing = execFileSync('dpkg-deb', ['--contents', dir('kavrel.deb')], { encoding: 'utf8' });
  const modeOf = (name) => listing.split('\n').find((l) => l.endsWith(`/opt/Kavrel/${name}`))?.split(' ')[0];
  // Read access for the users who run Kavrel is the package's install step's.
  assert.equal(modeOf('kavrel-client.keyset.json'), '-rw-------');
  assert.equal(modeOf('kavrel-client'), '-rwxr-xr-x');
});

test('electron-builder: misconfigured hooks fail the build with what is missing', async () => {
  const nsis = { targetPresentableName: 'nsis', file: dir('dist', 'setup.exe'), arch: null };
  await assert.rejects(electronBuilderHooks(settings).artifactBuildStarted(nsis), /no packed app for nsis/);
  const appOutDir = await unpackedApp('win-missing', 'Kavrel.exe');
  const context = {
    outDir: dir('dist'), appOutDir, electronPlatformName: 'win32', arch: 1, targets: [],
    packager: { appInfo: { productFilename: 'Kavrel' } },
  };
  await assert.rejects(electronBuilderHooks({ ...settings, keyset: '' }).afterPack(context),
    /missing keyset \(KAVREL_KEYSET\)/);
  // A release that fails (no archive) fails the build with kavrel-seal's words.
  const hooks = electronBuilderHooks(settings);
  await hooks.afterPack(context);
  fs.rmSync(path.join(appOutDir, 'resources', 'app.asar'));
  await assert.rejects(hooks.artifactBuildStarted(nsis), /kavrel-seal release failed: kavrel-seal: .*app\.asar/);
  // A setting that names no file: the step, the setting and the file, never
  // a staging name.
  const cases = [
    [{ client: 'vendor/kavrel-client.exe' }, /^kavrel-client build step: client \(KAVREL_CLIENT_EXE\) vendor\/kavrel-client.exe: no such file \(/],
    [{ keyset: dir('no-such.keyset.json') }, /^kavrel-client build step: keyset \(KAVREL_KEYSET\) .*no-such.keyset.json: no such file/],
  ];
  for (const [given, message] of cases) {
    const err = await electronBuilderHooks({ ...settings, ...given }).afterPack(context).catch((e) => e);
    assert.match(err.message, message);
    assert.doesNotMatch(err.message, /partial/);
  }
  const noSeal = electronBuilderHooks({ ...settings, seal: 'vendor/kavrel-seal.exe' });
  await noSeal.afterPack(context);
  await assert.rejects(noSeal.artifactBuildStarted(nsis),
    /^Error: kavrel-client build step: kavrel-seal release failed: cannot start vendor\/kavrel-seal.exe \(seal, KAVREL_SEAL\)/);
});

test('Forge: postPackage releases every packaged folder', async () => {
  const appOutDir = await unpackedApp('Kavrel-win32-ia32', 'Kavrel.exe');
  const hook = forgePostPackage({ executableName: 'Kavrel', ...settings });
  await hook({ packagerConfig: {} }, { platform: 'win32', arch: 'ia32', outputPaths: [appOutDir] });
  verify(appOutDir, 'Kavrel.exe');
  assert.ok(fs.existsSync(path.join(appOutDir, 'kavrel-client.keyset.json')));
});

test('electron-builder: the hooks named by path in a JSON configuration share one build', async () => {
  const appOutDir = await unpackedApp('win-by-path', 'Kavrel.exe');
  const env = { KAVREL_KEYSET: settings.keyset, KAVREL_SEAL: seal, KAVREL_CLIENT_EXE: settings.client };
  Object.assign(process.env, env);
  try {
    // electron-builder requires each hook file and calls its default export.
    const afterPack = require('../build-tools/after-pack').default;
    const artifactBuildStarted = require('../build-tools/artifact-build-started').default;
    await afterPack({
      outDir: dir('dist'), appOutDir, electronPlatformName: 'win32', arch: 0, targets: [],
      packager: { appInfo: { productFilename: 'Kavrel' } },
    });
    await artifactBuildStarted({ targetPresentableName: 'nsis', file: dir('dist', 's.exe'), arch: null });
    verify(appOutDir, 'Kavrel.exe');
  } finally {
    for (const k of Object.keys(env)) delete process.env[k];
  }
});

test('electron-builder: a client per target platform', async () => {
  const linuxClient = dir('kavrel-client-linux');
  fs.writeFileSync(linuxClient, 'ELF stand-in client');
  const client = { win32: settings.client, linux: linuxClient };
  const context = (name, platform) => ({
    outDir: dir('dist'), electronPlatformName: platform, arch: 1, targets: [],
    packager: { appInfo: { productFilename: 'Kavrel' }, executableName: 'kavrel' },
    appOutDir: dir('dist', name),
  });
  const hooks = electronBuilderHooks({ ...settings, client });
  await unpackedApp('per-platform-linux', 'kavrel');
  await unpackedApp('per-platform-win', 'Kavrel.exe');
  await hooks.afterPack(context('per-platform-linux', 'linux'));
  await hooks.afterPack(context('per-platform-win', 'win32'));
  assert.equal(fs.readFileSync(dir('dist', 'per-platform-linux', 'kavrel-client'), 'utf8'), 'ELF stand-in client');
  assert.equal(fs.readFileSync(dir('dist', 'per-platform-win', 'kavrel-client.exe'), 'utf8'), 'MZ stand-in client');
  await assert.rejects(electronBuilderHooks({ ...settings, client: { win32: settings.client } })
    .afterPack(context('per-platform-linux', 'linux')), /client \(KAVREL_CLIENT_EXE\) names no program for linux \(it has win32\)/);
});

// A --dir build makes no distributable, so artifactBuildStarted never runs:
// as the build process ends, the hooks say which folder was not released
// and the exact commands that release it, which work as pasted.
test('electron-builder: a folder never released is named at the end of the build, with the commands that release it', async (t) => {
  // A Linux folder, released with the printed commands run by sh.
  if (process.platform === 'win32') return t.skip('the commands printed for a Linux folder are run with sh, which Windows has not');
  const { spawnSync } = require('node:child_process');
  const build = (appOutDir, artifact) => spawnSync(process.execPath, ['-e', `
    const afterPack = require(${JSON.stringify(path.join(__dirname, '..', 'build-tools', 'after-pack.js'))});
    const started = require(${JSON.stringify(path.join(__dirname, '..', 'build-tools', 'artifact-build-started.js'))});
    (async () => {
      await afterPack({ outDir: '', appOutDir: ${JSON.stringify(appOutDir)}, electronPlatformName: 'linux', arch: 1,
        targets: [], packager: { appInfo: { productFilename: 'Kavrel' }, executableName: 'kavrel' } });
      if (${artifact}) await started({ targetPresentableName: 'AppImage', file: 'k.AppImage', arch: 1 });
    })();`], {
    encoding: 'utf8',
    env: { ...process.env, KAVREL_KEYSET: settings.keyset, KAVREL_SEAL: seal, KAVREL_CLIENT_EXE: settings.client },
  });

  const released = await unpackedApp('linux-released', 'kavrel');
  const both = build(released, true);
  assert.equal(both.status, 0, both.stderr);
  assert.equal(both.stderr, '');

  // A folder name a shell would split or quote.
  const appOutDir = await unpackedApp("linux dir 'quoted'", 'kavrel');
  const dirOnly = build(appOutDir, false);
  assert.equal(dirOnly.status, 0, dirOnly.stderr);
  const lines = dirOnly.stderr.split('\n');
  assert.equal(lines[0], `kavrel-client build step: ${appOutDir} was not released: no distributable was built ` +
    'from it (a --dir build), so artifactBuildStarted never ran and it has no keys/; a launch of it stops with ' +
    '"open keys/asar.key: ...". Release it with:');
  assert.match(lines[1], /^ {2}\S+kavrel-seal release --keyset /);
  assert.match(lines[2], /^ {2}\S+kavrel-seal verify --keyset /);
  assert.deepEqual(lines.slice(3), ['']);
  assert.equal(fs.existsSync(path.join(appOutDir, 'keys')), false);
  for (const command of lines.slice(1, 3)) execFileSync('sh', ['-c', command]);
  verify(appOutDir, 'kavrel');
});
