'use strict';
// The build-tool step: puts kavrel-client and the key set into a packaged
// app and writes its release manifests with kavrel-seal, once the executable
// is final. See README.md ("The build-tool step") for which hook and why.

const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { refusePrivateKey } = require('./private-key-guard');

// Settings from the environment, for hooks named by path in a JSON or YAML
// build configuration.
function settingsFromEnv(env = process.env) {
  return {
    keyset: env.KAVREL_KEYSET,
    seal: env.KAVREL_SEAL || 'kavrel-seal',
    client: env.KAVREL_CLIENT_EXE,
    releaseKeys: env.KAVREL_RELEASE_KEYS,
  };
}

// Given settings, the environment's where none is given.
function withEnv(given) {
  const settings = settingsFromEnv();
  for (const [k, v] of Object.entries(given)) if (v !== undefined) settings[k] = v;
  return settings;
}

function checkSettings({ keyset, seal, client }) {
  const missing = [];
  if (!keyset) missing.push('keyset (KAVREL_KEYSET): the publisher\'s key set file');
  if (!client) missing.push('client (KAVREL_CLIENT_EXE): the kavrel-client executable to ship');
  if (!seal) missing.push('seal (KAVREL_SEAL): the kavrel-seal program');
  if (missing.length > 0) throw new Error(`kavrel-client build step: missing ${missing.join('; ')}`);
}

// Copies `from` to `to` through a staged file beside it, so a reader never
// sees part of it.
async function copyStaged(from, to, mode) {
  const tmp = `${to}.partial-${crypto.randomBytes(8).toString('hex')}`;
  try {
    await fs.promises.copyFile(from, tmp);
    if (mode !== undefined) await fs.promises.chmod(tmp, mode);
    await fs.promises.rename(tmp, to);
  } catch (err) {
    await fs.promises.rm(tmp, { force: true });
    throw err;
  }
}

function clientName(platform) {
  return platform === 'win32' ? 'kavrel-client.exe' : 'kavrel-client';
}

// Step one, before fuses and signing: kavrel-client and the key set go
// beside the app's executable.
// `client` is one program, or one per target platform
// ({ win32: 'vendor/kavrel-client.exe', linux: 'vendor/kavrel-client' }).
function clientFor(platform, client) {
  if (typeof client !== 'object') return client;
  const chosen = client[platform];
  if (!chosen) {
    throw new Error(`kavrel-client build step: client (KAVREL_CLIENT_EXE) names no program for ${platform} ` +
      `(it has ${Object.keys(client).join(', ')})`);
  }
  return chosen;
}

async function prepare(appOutDir, platform, given) {
  checkSettings(given);
  const settings = { ...given, client: clientFor(platform, given.client) };
  // A failed copy names the setting that gave the file.
  const copy = (setting, from, to, mode) => copyStaged(from, to, mode).catch((err) => {
    const e = new Error(`kavrel-client build step: ${setting} ${from}: ${err.code === 'ENOENT' && !fs.existsSync(from)
      ? `no such file (${path.resolve(from)})` : err.message}`);
    e.cause = err;
    throw e;
  });
  await copy('client (KAVREL_CLIENT_EXE)', settings.client, path.join(appOutDir, clientName(platform)), 0o755);
  // Owner-only where files have modes: who else may read it (the users who
  // run Kavrel) is the installer's to grant, since only it knows them; a
  // package keeps the folder's modes (SECURITY.md, "The key set").
  await copy('keyset (KAVREL_KEYSET)', settings.keyset, path.join(appOutDir, 'kavrel-client.keyset.json'), 0o600);
}

function runSeal(seal, args) {
  return new Promise((resolve, reject) => {
    execFile(seal, args, { windowsHide: true }, (error, stdout, stderr) => {
      if (!error) return resolve();
      const why = error.code === 'ENOENT' ? `cannot start ${seal} (seal, KAVREL_SEAL): ${error.message}`
        : String(stderr).trim() || error.message;
      const err = new Error(`kavrel-client build step: kavrel-seal ${args[0]} failed: ${why}`);
      err.cause = error;
      reject(err);
    });
  });
}

// Step two, once the executable is final (fuses flipped, signed): the
// manifests in APP/keys vouch for APP/resources/app.asar and the
// executable, and kavrel-seal verify checks them as a launch would. An app
// that holds a release key's private key is refused first.
async function release(appOutDir, executableName, settings) {
  checkSettings(settings);
  const files = [
    '--asar', path.join(appOutDir, 'resources', 'app.asar'),
    '--bin', path.join(appOutDir, executableName),
  ];
  const keys = path.join(appOutDir, 'keys');
  await refusePrivateKey(appOutDir, settings);
  // The release key's trust file, when the build names one: keys/ then
  // provisions installations that take only signed updates.
  const trust = settings.releaseKeys ? ['--keys', settings.releaseKeys] : [];
  await runSeal(settings.seal, ['release', '--keyset', settings.keyset, ...files, '--out', keys, ...trust]);
  await runSeal(settings.seal, ['verify', '--keyset', settings.keyset, '--key', keys, ...files]);
}

// The executable electron-builder made, from the context of afterPack.
function builderExecutable(context) {
  const platform = context.electronPlatformName;
  const packager = context.packager;
  if (platform === 'win32') return `${packager.appInfo.productFilename}.exe`;
  if (platform === 'linux') return packager.executableName;
  throw new Error(`kavrel-client build step: no kavrel-client for ${platform}`);
}

// One argument of a command to paste into this machine's shell.
function shellArg(arg) {
  if (/^[\w@%+=:,./\\-]+$/.test(arg)) return arg;
  if (process.platform === 'win32') return `"${arg.replace(/"/g, '""')}"`;
  return `'${arg.replace(/'/g, "'\\''")}'`;
}

// The commands release() runs, as one would type them.
function releaseCommands(appOutDir, executableName, settings) {
  const files = ['--asar', path.join(appOutDir, 'resources', 'app.asar'), '--bin', path.join(appOutDir, executableName)];
  const keys = path.join(appOutDir, 'keys');
  return [
    [settings.seal, 'release', '--keyset', settings.keyset, ...files, '--out', keys],
    [settings.seal, 'verify', '--keyset', settings.keyset, '--key', keys, ...files],
  ].map((argv) => argv.map(shellArg).join(' '));
}

// Said as the build process ends: each folder afterPack prepared that no
// distributable released (a --dir build makes none), which has no keys/, so
// every launch of it would stop with "open keys/asar.key: ...".
function unreleasedNotice(packed, settings) {
  // A folder removed since needs no release.
  const left = packed.filter((p) => !p.released && fs.existsSync(p.appOutDir));
  if (left.length === 0) return '';
  return left.map((p) => `kavrel-client build step: ${p.appOutDir} was not released: no distributable was ` +
    'built from it (a --dir build), so artifactBuildStarted never ran and it has no keys/; a launch of it ' +
    `stops with "open ${path.join('keys', 'asar.key')}: ...". Release it with:\n` +
    releaseCommands(p.appOutDir, p.executable, settings).map((c) => `  ${c}\n`).join('')).join('');
}

// electron-builder: afterPack copies, artifactBuildStarted releases. The
// latter is the first hook that sees the final executable whether or not
// the build signs (afterSign fires only when signing ran), and it comes
// before any distributable is made from the folder. Its context names no
// folder, so afterPack records each one; a folder is released once however
// many distributables are made from it.
function electronBuilderHooks(given = {}) {
  const settings = withEnv(given);
  const packed = []; // { appOutDir, arch, executable, released }
  const sayUnreleased = () => process.stderr.write(unreleasedNotice(packed, settings));
  return {
    async afterPack(context) {
      await prepare(context.appOutDir, context.electronPlatformName, settings);
      if (packed.length === 0) process.once('exit', sayUnreleased);
      packed.push({
        appOutDir: context.appOutDir,
        arch: context.arch,
        executable: builderExecutable(context),
        released: null,
      });
    },
    async artifactBuildStarted(context) {
      // arch null: a distributable of every arch (an NSIS installer).
      const dirs = packed.filter((p) => context.arch == null || p.arch === context.arch);
      if (dirs.length === 0) {
        throw new Error(
          `kavrel-client build step: no packed app for ${context.targetPresentableName}; ` +
            'is afterPack set to kavrel-client-build-tools/after-pack?'
        );
      }
      for (const p of dirs) {
        if (!p.released) p.released = release(p.appOutDir, p.executable, settings);
        await p.released;
      }
    },
  };
}

// Electron Forge: postPackage runs after packaging, fuses and signing, once
// per platform and arch, with the packaged folders.
function forgePostPackage({ executableName, ...given }) {
  const settings = withEnv(given);
  if (!executableName) throw new Error('kavrel-client build step: executableName is required');
  return async (forgeConfig, { platform, outputPaths }) => {
    const exe = platform === 'win32' ? `${executableName}.exe` : executableName;
    for (const dir of outputPaths) {
      await prepare(dir, platform, settings);
      await release(dir, exe, settings);
    }
  };
}

module.exports = { electronBuilderHooks, forgePostPackage, prepare, release, settingsFromEnv };
