'use strict';
// stageUpdate: writes a pending pair into the update folder in the order a
// launch relies on. The new archive is made and checked under a staging
// name first, so a refusal leaves the folder as it was. Then the manifest
// goes and comes back last, after the archive and, for a signed release,
// release-keys.json and release.json, so at every instant the folder holds
// either no asar.key (nothing installs) or the new archive and its
// manifest; a run killed anywhere leaves no pair that installs a wrong
// archive, and the next run starts over. An installation that trusts
// release keys stages only a release whose statement verifies and names
// the archive and the manifest.

const crypto = require('node:crypto');
const path = require('node:path');
// Archives and the update folder, as files (never into an archive).
const fs = require('./archive-fs');
// Electron's fs for the manifest, which may be read from anywhere.
const anyFs = require('node:fs');
const { versionOfHandle, readArchiveVersion, isNewer } = require('./asar-version');
const trust = require('./release-trust');

const DEFAULT_PATCH_TIMEOUT_MS = 10 * 60 * 1000;
const ARCHIVE = 'app.asar';
const MANIFEST = 'asar.key';
const STAGING = '.staging-';
const PAIR = [ARCHIVE, trust.KEYS_FILE, trust.STATEMENT_FILE, MANIFEST];
const BSDIFF_MAGIC = 'BSDIFF40';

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
    if (PAIR.some((n) => name.startsWith(n + STAGING))) {
      await fs.promises.rm(path.join(dir, name), { force: true, recursive: true });
    }
  }
}

// The size a bsdiff 4 patch says it makes (its header's third number, a
// sign-and-magnitude int64 at byte 24), or null when it has no such header:
// the client then refuses it.
async function patchNewSize(file) {
  const fh = await fs.promises.open(file, 'r');
  try {
    const header = Buffer.alloc(32);
    const { bytesRead } = await fh.read(header, 0, 32, 0);
    if (bytesRead < 32 || header.toString('latin1', 0, 8) !== BSDIFF_MAGIC) return null;
    const raw = header.readBigUInt64LE(24);
    const magnitude = raw & ((1n << 63n) - 1n);
    return raw >> 63n ? -magnitude : magnitude;
  } finally {
    await fh.close();
  }
}

// Flushes the staged archive and takes its size (when one is expected) and
// digest from one open file, the bytes that will be renamed into place; its
// version is read from that file only when both are the expected ones, so a
// damaged or hostile download never reaches the JSON reader.
async function inspect(file, expected, size) {
  const fh = await fs.promises.open(file, 'r+');
  try {
    await fh.sync();
    if (size !== undefined) {
      const actual = (await fh.stat()).size;
      if (actual !== size) return { size: actual, sha256: null, version: null };
    }
    const hash = crypto.createHash('sha256');
    const buf = Buffer.allocUnsafe(1024 * 1024);
    for (let position = 0; ; ) {
      const { bytesRead } = await fh.read(buf, 0, buf.length, position);
      if (bytesRead === 0) break;
      hash.update(buf.subarray(0, bytesRead));
      position += bytesRead;
    }
    const sha256 = hash.digest('hex');
    return { size, sha256, version: sha256 === expected ? await versionOfHandle(fh) : null };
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

async function removeIfThere(dir, name) {
  const file = path.join(dir, name);
  await replacing(file, () => fs.promises.rm(file, { force: true }));
}

// A refusal of the release-trust checks, as this module's error.
function asRefusal(err) {
  return err instanceof trust.TrustError ? refused(err.reason, err.message) : err;
}

// With trust installed (KEYSDIR/release-keys.json), the release needs its
// statement, verified under the installed keys advanced along releaseKeys.
// Without, a statement given is checked against releaseKeys' own chain
// (what a launch would adopt), or only read when there is none. Either
// way it must name the archive and the manifest that are staged.
async function checkStatement(o, manifest, expected) {
  let installed;
  try {
    installed = await trust.installedTrust(o.keysDir);
  } catch (err) {
    throw asRefusal(err);
  }
  const statement = o.statement == null ? null : Buffer.from(o.statement);
  const releaseKeys = o.releaseKeys == null ? null : Buffer.from(o.releaseKeys);
  if (statement === null) {
    if (installed) {
      throw refused('STATEMENT_INVALID', `this installation trusts release keys (${installed.file}): an update needs its signed release statement`);
    }
    return null;
  }
  let st;
  try {
    const current = trust.trustFor(installed, releaseKeys, 'the release\'s trust file (releaseKeys)');
    st = trust.readStatement(statement, current ? current.keys : null, 'the release statement');
  } catch (err) {
    throw asRefusal(err);
  }
  const differs = (what) => refused('STATEMENT_MISMATCH', `the release statement names ${what}`);
  if (st.archive.sha256 !== expected) throw differs(`another archive (SHA-256 ${st.archive.sha256}, not ${expected})`);
  if (o.size !== undefined && st.archive.size !== o.size) throw differs(`another archive size (${st.archive.size}, not ${o.size})`);
  const manifestSha256 = crypto.createHash('sha256').update(manifest).digest('hex');
  if (st.manifestSha256 !== manifestSha256) throw differs('another manifest than the one given');
  return { st, statement, releaseKeys };
}

function createStageUpdate({ runClient, defaultClientPath, defaultKeysDir, checkPath, checkDelay, checkNumber, firstLine }) {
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
    if (o.keysDir !== undefined) checkPath('keysDir', o.keysDir);
    if (o.size !== undefined) checkNumber('size', o.size, 0, true);
    for (const name of ['statement', 'releaseKeys']) {
      if (o[name] != null && !(o[name] instanceof Uint8Array)) throw new TypeError(`${name} must be the file's bytes (a Buffer)`);
    }
    if (o.releaseKeys != null && o.statement == null) throw new TypeError('releaseKeys comes with the statement it vouches for');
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
    const o = { ...options, keysDir: options.keysDir === undefined ? defaultKeysDir() : options.keysDir };
    const dir = o.pendingDir;
    const expected = o.sha256.toLowerCase();
    const manifest =
      typeof o.manifest === 'string' ? await anyFs.promises.readFile(o.manifest) : Buffer.from(o.manifest);
    const signed = await checkStatement(o, manifest, expected);
    const size = o.size !== undefined ? o.size : signed ? signed.st.archive.size : undefined;
    // bspatch allocates the size the header names: a patch asking for
    // another size than the archive's is refused before the client runs.
    if (o.patch !== undefined && size !== undefined) {
      const makes = await patchNewSize(o.patch);
      if (makes !== null && makes !== BigInt(size)) {
        throw refused('PATCH_SIZE', `the patch ${o.patch} makes ${makes} bytes, not the ${size} of the new archive`, {
          expectedSize: size,
          patchSize: Number(makes),
        });
      }
    }

    await fs.promises.mkdir(dir, { recursive: true });
    await removeStale(dir);
    // Made and checked before the folder's pair is touched: a staged pair
    // is never given up for one that does not check.
    const tmp = stagingName(dir, ARCHIVE);
    let staged;
    try {
      if (o.patch !== undefined) await applyPatch(o, tmp);
      else await fs.promises.copyFile(o.archive, tmp, fs.constants.COPYFILE_EXCL);
      staged = await inspect(tmp, expected, size);
      if (staged.sha256 === null) {
        throw refused('SIZE_MISMATCH', `the new archive has ${staged.size} bytes, not the expected ${size}`, {
          expectedSize: size,
          actualSize: staged.size,
        });
      }
      if (staged.sha256 !== expected) {
        throw refused(
          'DIGEST_MISMATCH',
          `the new archive's SHA-256 is ${staged.sha256}, not the expected ${expected}` +
            (o.patch !== undefined ? ` (is ${o.installedArchive} the archive the patch was made from?)` : ''),
          { expectedSha256: expected, actualSha256: staged.sha256 }
        );
      }
      if (signed && staged.version !== signed.st.version) {
        throw refused('STATEMENT_MISMATCH', `the release statement names version ${signed.st.version}; the new archive has ${staged.version === null ? 'none' : `version ${staged.version}`}`);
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
      // From here until the last rename, no launch installs from this folder.
      await removeIfThere(dir, MANIFEST);
      await syncDir(dir);
      const archivePath = path.join(dir, ARCHIVE);
      await replacing(archivePath, () => fs.promises.rename(tmp, archivePath));
    } catch (err) {
      await fs.promises.rm(tmp, { force: true });
      throw err;
    }
    // The doc's order: the archive, release-keys.json, release.json, asar.key.
    if (signed && signed.releaseKeys) await writeStaged(dir, trust.KEYS_FILE, signed.releaseKeys);
    else await removeIfThere(dir, trust.KEYS_FILE);
    if (signed) await writeStaged(dir, trust.STATEMENT_FILE, signed.statement);
    else await removeIfThere(dir, trust.STATEMENT_FILE);
    await syncDir(dir);
    await writeStaged(dir, MANIFEST, manifest);
    await syncDir(dir);
    return {
      version: staged.version,
      sha256: staged.sha256,
      archive: path.join(dir, ARCHIVE),
      manifest: path.join(dir, MANIFEST),
      statement: signed ? path.join(dir, trust.STATEMENT_FILE) : null,
      releaseKeys: signed && signed.releaseKeys ? path.join(dir, trust.KEYS_FILE) : null,
    };
  };
}

module.exports = { createStageUpdate, DEFAULT_PATCH_TIMEOUT_MS };
