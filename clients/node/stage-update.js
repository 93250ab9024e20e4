'use strict';
// stageUpdate: writes a pending pair into the update folder in the order a
// launch relies on. The manifest goes first and comes back last, so at every
// instant the folder holds either no asar.key (nothing installs) or the new
// archive and its manifest; a run killed anywhere leaves no pair that
// installs a wrong archive, and the next run starts over.

const crypto = require('node:crypto');
const path = require('node:path');
// Archives and the update folder, as files (never into an archive).
const fs = require('./archive-fs');
// Electron's fs for the manifest, which may be read from anywhere.
const anyFs = require('node:fs');
const { versionOfHandle, readArchiveVersion, isNewer } = require('./asar-version');

const DEFAULT_PATCH_TIMEOUT_MS = 10 * 60 * 1000;
const ARCHIVE = 'app.asar';
const MANIFEST = 'asar.key';
const STAGING = '.staging-';

function refused(reason, message, fields) {
  const err = new Error(message);
  err.code = 'KAVREL_STAGE_REFUSED';
  err.reason = reason;
  return Object.assign(err, fields);
}

// On Windows a launch installing from the folder holds update\app.asar and
// update\asar.key open without delete sharing until it is done: removing or
// replacing either fails meanwhile, with one of these.
const IN_USE = new Set(['EPERM', 'EBUSY', 'EACCES']);

// Runs `op`, which removes or replaces `file`; a file held by a launch is a
// refusal to retry later, the system's error in `cause`.
async function replacing(file, op) {
  try {
    return await op();
  } catch (err) {
    if (process.platform !== 'win32' || !IN_USE.has(err.code)) throw err;
    throw refused(
      'PENDING_IN_USE',
      `${file} is in use (${err.code}): a launch may be installing from ${path.dirname(file)}; try again once it has ended`,
      { retryable: true, cause: err }
    );
  }
}

function stagingName(dir, name) {
  return path.join(dir, `${name}${STAGING}${crypto.randomBytes(8).toString('hex')}`);
}

// A rename or removal in `dir` survives a power loss only once the folder
// itself is flushed. Windows cannot open a folder for that; NTFS journals it.
async function syncDir(dir) {
  if (process.platform === 'win32') return;
  const fh = await fs.promises.open(dir, 'r');
  try {
    await fh.sync();
  } finally {
    await fh.close();
  }
}

// Leftovers of a run that was killed; another run's files may go too, which
// makes that run fail, never install a wrong pair.
async function removeStale(dir) {
  for (const name of await fs.promises.readdir(dir)) {
    if (name.startsWith(ARCHIVE + STAGING) || name.startsWith(MANIFEST + STAGING)) {
      await fs.promises.rm(path.join(dir, name), { force: true, recursive: true });
    }
  }
}

// Flushes the staged archive and takes its digest from one open file, the
// bytes that will be renamed into place; its version is read from that file
// only when the digest is the expected one, so a damaged or hostile download
// never reaches the JSON reader.
async function inspect(file, expected) {
  const fh = await fs.promises.open(file, 'r+');
  try {
    await fh.sync();
    const hash = crypto.createHash('sha256');
    const buf = Buffer.allocUnsafe(1024 * 1024);
    for (let position = 0; ; ) {
      const { bytesRead } = await fh.read(buf, 0, buf.length, position);
      if (bytesRead === 0) break;
      hash.update(buf.subarray(0, bytesRead));
      position += bytesRead;
    }
    const sha256 = hash.digest('hex');
    return { sha256, version: sha256 === expected ? await versionOfHandle(fh) : null };
  } finally {
    await fh.close();
  }
}

async function writeStaged(dir, name, bytes) {
  const tmp = stagingName(dir, name);
  try {
    const fh = await fs.promises.open(tmp, 'wx');
    try {
      await fh.writeFile(bytes);
      await fh.sync();
    } finally {
      await fh.close();
    }
    const to = path.join(dir, name);
    await replacing(to, () => fs.promises.rename(tmp, to));
  } catch (err) {
    await fs.promises.rm(tmp, { force: true });
    throw err;
  }
}

function createStageUpdate({ runClient, defaultClientPath, checkPath, checkDelay, firstLine }) {
  function checkOptions(o) {
    if (o === null || typeof o !== 'object') throw new TypeError('options must be an object');
    checkPath('pendingDir', o.pendingDir);
    if (typeof o.manifest !== 'string' && !(o.manifest instanceof Uint8Array)) {
      throw new TypeError('manifest must be a path or the manifest\'s bytes (a Buffer)');
    }
    if (typeof o.manifest === 'string') checkPath('manifest', o.manifest);
    if ((o.archive === undefined) === (o.patch === undefined)) {
      throw new TypeError('give exactly one of archive (a whole app.asar) and patch');
    }
    if (o.archive !== undefined) checkPath('archive', o.archive);
    if (o.patch !== undefined) {
      checkPath('patch', o.patch);
      if (o.installedArchive === undefined) {
        throw new TypeError('installedArchive must be the path of the archive the patch applies to');
      }
    }
    if (o.installedArchive !== undefined) checkPath('installedArchive', o.installedArchive);
    if (typeof o.sha256 !== 'string' || !/^[0-9a-fA-F]{64}$/.test(o.sha256)) {
      throw new TypeError('sha256 must be the new archive\'s SHA-256 as 64 hexadecimal digits');
    }
    if (o.clientPath !== undefined) checkPath('clientPath', o.clientPath);
    if (o.runTimeoutMs !== undefined) checkDelay('runTimeoutMs', o.runTimeoutMs, 1);
  }

  async function applyPatch(o, out) {
    const clientPath = o.clientPath === undefined ? defaultClientPath() : o.clientPath;
    const runTimeoutMs = o.runTimeoutMs === undefined ? DEFAULT_PATCH_TIMEOUT_MS : o.runTimeoutMs;
    const args = ['-method', 'patch', '-old', o.installedArchive, '-new', out, '-patch', o.patch];
    const { error, stderr } = await runClient(clientPath, args, 1024 * 1024, runTimeoutMs);
    if (!error) return;
    if (error.code === 2) {
      const clientMessage = firstLine(stderr);
      throw refused(
        'PATCH_FAILED',
        `the patch ${o.patch} does not apply to ${o.installedArchive}: ${clientMessage}`,
        { clientMessage, stderr }
      );
    }
    error.stderr = stderr;
    throw error;
  }

  return async function stageUpdate(options) {
    checkOptions(options);
    const o = options;
    const dir = o.pendingDir;
    const expected = o.sha256.toLowerCase();
    const manifest =
      typeof o.manifest === 'string' ? await anyFs.promises.readFile(o.manifest) : Buffer.from(o.manifest);

    await fs.promises.mkdir(dir, { recursive: true });
    // From here until the last rename, no launch installs from this folder.
    const manifestPath = path.join(dir, MANIFEST);
    await replacing(manifestPath, () => fs.promises.rm(manifestPath, { force: true }));
    await syncDir(dir);
    await removeStale(dir);

    const tmp = stagingName(dir, ARCHIVE);
    let staged;
    try {
      if (o.patch !== undefined) await applyPatch(o, tmp);
      else await fs.promises.copyFile(o.archive, tmp, fs.constants.COPYFILE_EXCL);
      staged = await inspect(tmp, expected);
      if (staged.sha256 !== expected) {
        throw refused(
          'DIGEST_MISMATCH',
          `the new archive's SHA-256 is ${staged.sha256}, not the expected ${expected}` +
            (o.patch !== undefined ? ` (is ${o.installedArchive} the archive the patch was made from?)` : ''),
          { expectedSha256: expected, actualSha256: staged.sha256 }
        );
      }
      if (o.installedArchive !== undefined) {
        const installed = await readArchiveVersion(o.installedArchive);
        if (!isNewer(staged.version, installed)) {
          const what = (v) => (v === null ? 'no version' : `version ${v}`);
          throw refused(
            'NOT_NEWER',
            `the new archive (${what(staged.version)}) is not newer than ${o.installedArchive} ` +
              `(${what(installed)}): a launch would not install it`,
            { version: staged.version, installedVersion: installed }
          );
        }
      }
      const archivePath = path.join(dir, ARCHIVE);
      await replacing(archivePath, () => fs.promises.rename(tmp, archivePath));
    } catch (err) {
      await fs.promises.rm(tmp, { force: true });
      throw err;
    }
    await syncDir(dir);
    await writeStaged(dir, MANIFEST, manifest);
    await syncDir(dir);
    return {
      version: staged.version,
      sha256: staged.sha256,
      archive: path.join(dir, ARCHIVE),
      manifest: path.join(dir, MANIFEST),
    };
  };
}

module.exports = { createStageUpdate, DEFAULT_PATCH_TIMEOUT_MS };
