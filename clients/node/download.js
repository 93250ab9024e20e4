'use strict';
// downloadUpdate: fetches what checkForUpdate chose into the pending-update
// folder, resuming a download cut short, and stages it with stageUpdate.
// Every byte is checked before it is staged: the size while it arrives (a
// body longer than the feed says is cut off at the size), the SHA-256 at
// the end, then stageUpdate checks the new archive's digest and version.
// One download per folder at a time, across processes: a lock the system
// drops when its holder ends, however it ends.

const crypto = require('node:crypto');
const net = require('node:net');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
// The update folder, as files (never into an archive).
const fs = require('./archive-fs');
const { open, failure, abortError } = require('./fetch-url');
const { versionOfHandle } = require('./asar-version');

const DOWNLOAD = 'download-';
const PART = '.part';
const DEFAULT_RETRIES = 3;
const DEFAULT_RETRY_DELAY_MS = 1000;
const MAX_RETRY_DELAY_MS = 30000;
const PROGRESS_INTERVAL_MS = 200;
const WINDOWS = process.platform === 'win32';
// Windows has neither flag: there a name is checked by identity instead, and
// a path in the file system is never a pipe (those live in \\.\pipe\).
const NOFOLLOW = fs.constants.O_NOFOLLOW || 0;
const NONBLOCK = (fs.constants.O_NONBLOCK || 0) | (fs.constants.O_NOCTTY || 0);
const { O_RDONLY, O_RDWR, O_CREAT, O_EXCL } = fs.constants;

// What holds a name in the update folder, when it is not a file of this
// user's own with that one name: a link (a junction or other reparse point
// on Windows), a pipe, a device, a folder, another user's file, a file with
// a second name (a hard link to a file elsewhere).
function notOwnFile(st, held) {
  if (st.isSymbolicLink()) return 'a symbolic link';
  if (!st.isFile()) return 'not a regular file';
  if (held) {
    // lstat named one file and the handle holds another: replaced meanwhile,
    // or (Windows, which follows a reparse point on open) a link.
    if (!held.isFile() || held.dev !== st.dev || held.ino !== st.ino) return 'replaced while it was opened';
    // Windows gives no owner here; the update folder's own permissions rule.
    if (!WINDOWS && held.uid !== process.geteuid()) return "another user's file";
    if (held.nlink > 1) return 'a file with more than one link';
  }
  return null;
}

// `file` opened with `flags` when it is a regular file of this user's with
// one link, following no link and never blocking on a pipe or a device:
// { fh, st }; { absent: true } when nothing is there; { refused: WHY } when
// something else holds the name (nothing is read from or written to it).
async function openOwn(file, flags) {
  let st;
  try {
    st = await fs.promises.lstat(file);
  } catch (err) {
    if (err.code === 'ENOENT') return { absent: true };
    throw err;
  }
  let why = notOwnFile(st);
  if (why) return { refused: why };
  let fh;
  try {
    fh = await fs.promises.open(file, flags | NOFOLLOW | NONBLOCK);
  } catch (err) {
    if (err.code === 'ENOENT') return { absent: true };
    if (err.code === 'ELOOP') return { refused: 'a symbolic link' };
    throw err;
  }
  const held = await fh.stat();
  why = notOwnFile(st, held);
  if (why) {
    await fh.close();
    return { refused: why };
  }
  return { fh, st: held };
}

// The partial download at `file`: the one an earlier call left when it is
// this user's own file, else a new one, made exclusively (O_EXCL never
// follows a link at the name). Whatever else held the name is removed, never
// read, written or truncated.
async function openPart(file) {
  const found = await openOwn(file, O_RDWR);
  if (found.fh) return found.fh;
  if (found.refused) await fs.promises.rm(file, { force: true, recursive: true });
  return fs.promises.open(file, O_RDWR | O_CREAT | O_EXCL | NOFOLLOW | NONBLOCK, 0o600);
}

// The download lock: one download per update folder, across processes, held
// in the folder itself (so only who may write the folder can take it) and
// dropped by the system when its holder ends, however it ends.
//
// POSIX: every download listens on a socket of its own, bound under a fresh
// name, made owner-only and renamed to LOCK-<random>.sock; then it looks at
// every other LOCK-*.sock of the folder. One that still answers a connect
// is a live download (BUSY: this one leaves again); one that refuses is a
// holder that died, and is removed. Two that arrive together may both
// leave, but two never both stay: whichever renamed its socket in second
// sees the first. Node has no file lock; a listening socket is the one
// thing it has that the system closes when the process ends.
//
// Windows: the file LOCK.lock opened with no sharing at all (libuv's
// UV_FS_O_EXLOCK); a second open fails with a sharing violation (EBUSY)
// until the holder's handle closes, which the system does when it ends.
const LOCK = 'download-lock';
const BINDING = 'download-bind-';
// sockaddr_un holds 108 bytes on Linux, 104 elsewhere.
const MAX_SOCKET_PATH = 100;

function busy(dir) {
  return failure('BUSY', `another download into ${dir} is under way (another window or instance of the app); try again once it has ended`, {
    retryable: true,
  });
}

function listen(server, address) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(address, () => {
      server.removeListener('error', reject);
      server.unref();
      resolve();
    });
  });
}

// 'alive' when something listens at `address` (or it cannot tell: a full
// backlog, no permission), 'dead' when the socket's holder has ended.
function probe(address) {
  return new Promise((resolve) => {
    const s = net.connect(address);
    const settle = (state) => {
      s.destroy();
      resolve(state);
    };
    s.setTimeout(2000, () => settle('alive'));
    s.once('connect', () => settle('alive'));
    s.once('error', (err) => settle(['ECONNREFUSED', 'ENOENT'].includes(err.code) ? 'dead' : 'alive'));
  });
}

async function lockFolderPosix(dir) {
  // A long folder path is reached through a handle of the folder (Linux).
  let dirFd = null;
  let at = (name) => path.join(dir, name);
  if (at(`${BINDING}0123456789abcdef.sock`).length > MAX_SOCKET_PATH && process.platform === 'linux') {
    dirFd = fs.openSync(dir, O_RDONLY | (fs.constants.O_DIRECTORY || 0));
    at = (name) => `/proc/self/fd/${dirFd}/${name}`;
  }
  const id = crypto.randomBytes(8).toString('hex');
  const binding = path.join(dir, `${BINDING}${id}.sock`);
  const mine = path.join(dir, `${LOCK}-${id}.sock`);
  const server = net.createServer((socket) => socket.destroy());
  let held = false;
  const release = () => {
    if (held) fs.rmSync(mine, { force: true });
    held = false;
    server.close();
    if (dirFd !== null) fs.closeSync(dirFd);
    dirFd = null;
  };
  try {
    await listen(server, at(`${BINDING}${id}.sock`));
    await fs.promises.chmod(binding, 0o600);
    try {
      await fs.promises.rename(binding, mine);
    } catch (err) {
      // Taken for a dead holder's socket by another download, just now.
      if (err.code === 'ENOENT') throw busy(dir);
      throw err;
    }
    held = true;
    for (const name of await fs.promises.readdir(dir)) {
      const other = path.join(dir, name);
      if (other === mine || !name.endsWith('.sock') || !(name.startsWith(`${LOCK}-`) || name.startsWith(BINDING))) continue;
      let st;
      try {
        st = await fs.promises.lstat(other);
      } catch {
        continue;
      }
      if (!st.isSocket()) continue;
      const state = await probe(at(name));
      if (state === 'alive' && name.startsWith(`${LOCK}-`)) throw busy(dir);
      // A socket that refuses never answers again: its holder has ended.
      if (state === 'dead') await fs.promises.rm(other, { force: true });
    }
    return { close: release };
  } catch (err) {
    fs.rmSync(binding, { force: true });
    release();
    throw err;
  }
}

async function lockFolderWin32(dir) {
  const file = path.join(dir, `${LOCK}.lock`);
  // libuv's UV_FS_O_EXLOCK (uv/win.h): a share mode of 0. Node passes
  // numeric flags on to libuv but does not export this one.
  const exclusive = fs.constants.UV_FS_O_EXLOCK || 0x10000000;
  for (let attempt = 0; ; attempt++) {
    let fh;
    try {
      fh = await fs.promises.open(file, O_RDWR | O_CREAT | exclusive, 0o600);
    } catch (err) {
      // ERROR_SHARING_VIOLATION: another download holds it open.
      if (err.code === 'EBUSY') throw busy(dir);
      throw err;
    }
    // Windows follows a junction or symbolic link on open, and Node has no
    // O_NOFOLLOW there: the name must be a plain file and the very one held.
    const why = notOwnFile(await fs.promises.lstat(file), await fh.stat());
    if (!why) {
      return {
        async close() {
          await fh.close();
          // Fails while the next download holds it (no sharing): then it stays.
          await fs.promises.rm(file, { force: true }).catch(() => {});
        },
      };
    }
    await fh.close();
    if (attempt > 0) throw failure('BUSY', `${file} is ${why}, not the download lock`, { retryable: true });
    await fs.promises.rm(file, { force: true, recursive: true });
  }
}

function lockFolder(dir) {
  return WINDOWS ? lockFolderWin32(dir) : lockFolderPosix(dir);
}

// Progress of one file, at most every PROGRESS_INTERVAL_MS and at its end.
function progressReporter(onProgress, file, total) {
  const started = performance.now();
  let last = -Infinity;
  let lastBytes = -1;
  let fetched = 0;
  return {
    bytes(have, n, final = false) {
      fetched += n;
      const now = performance.now();
      if (!onProgress || (final ? have === lastBytes : now - last < PROGRESS_INTERVAL_MS)) return;
      last = now;
      lastBytes = have;
      const seconds = (now - started) / 1000;
      onProgress({ file, bytes: have, total, bytesPerSecond: seconds > 0 ? Math.round(fetched / seconds) : 0 });
    },
    get fetched() {
      return fetched;
    },
  };
}

// SHA-256 on a worker thread, beside the network and the disk on this one:
// hashing here as well would cost about as much time as the download. The
// chunks are copied once and handed over; at most MAX_HASHING bytes wait.
const HASHER = `
const { parentPort } = require('node:worker_threads');
const hash = require('node:crypto').createHash('sha256');
parentPort.on('message', (m) => {
  if (m === 'digest') parentPort.postMessage({ digest: hash.digest('hex') });
  else {
    hash.update(m);
    parentPort.postMessage({ done: m.length });
  }
});`;
const MAX_HASHING = 16 * 1024 * 1024;

class Hasher {
  constructor() {
    this.worker = new Worker(HASHER, { eval: true });
    this.waiting = 0;
    this.wakers = [];
    this.failed = null;
    this.onDigest = null;
    this.worker.on('message', (m) => {
      if (m.digest !== undefined) {
        this.onDigest(m.digest);
        return;
      }
      this.waiting -= m.done;
      this.wakers.splice(0).forEach((wake) => wake());
    });
    this.worker.on('error', (err) => {
      this.failed = err;
      this.wakers.splice(0).forEach((wake) => wake());
    });
  }

  update(chunk) {
    const copy = new Uint8Array(chunk);
    this.waiting += copy.length;
    this.worker.postMessage(copy, [copy.buffer]);
  }

  // Waits while more than MAX_HASHING bytes wait to be hashed.
  async room() {
    while (this.waiting > MAX_HASHING && !this.failed) await new Promise((wake) => this.wakers.push(wake));
    if (this.failed) throw this.failed;
  }

  async digest() {
    if (this.failed) throw this.failed;
    const digest = await new Promise((resolve, reject) => {
      this.onDigest = resolve;
      this.worker.once('error', reject);
      this.worker.postMessage('digest');
    });
    this.close();
    return digest;
  }

  close() {
    this.worker.terminate();
  }
}

// Size and SHA-256 state of what the partial download holds already (a
// download cut short), read through its handle.
async function partState(fh, size) {
  let have = (await fh.stat()).size;
  if (have > size) {
    await fh.truncate(0);
    have = 0;
  }
  const hash = new Hasher();
  try {
    for (let position = 0; position < have; ) {
      const buf = Buffer.allocUnsafe(Math.min(1024 * 1024, have - position));
      const { bytesRead } = await fh.read(buf, 0, buf.length, position);
      if (bytesRead === 0) break;
      hash.update(buf.subarray(0, bytesRead));
      position += bytesRead;
      await hash.room();
    }
  } catch (err) {
    hash.close();
    throw err;
  }
  return { have, hash };
}

async function writeAll(fh, chunk, position) {
  for (let done = 0; done < chunk.length; ) {
    const { bytesWritten } = await fh.write(chunk, done, chunk.length - done, position + done);
    done += bytesWritten;
  }
}

// Writes the body after the `state.have` bytes on disk, hashing and counting
// as it arrives. The network's small chunks are gathered into blocks of up
// to BLOCK bytes (or what arrived within GATHER_MS), each written while the
// next one gathers, one write after another, and hashed on the worker.
// Whatever ends the body, every byte counted is on disk before this returns
// or throws, so a later call resumes exactly after them.
const BLOCK = 1024 * 1024;
const GATHER_MS = 50;
async function writeBody(body, fh, state, size, url, reporter) {
  let position = state.have;
  let gathered = [];
  let gatheredBytes = 0;
  let timer = null;
  let writing = Promise.resolve();
  let writeErr = null;
  // Queues the gathered bytes; returns the write queued before them.
  const flush = () => {
    clearTimeout(timer);
    timer = null;
    const before = writing;
    if (gatheredBytes === 0) return before;
    const block = gathered.length === 1 ? gathered[0] : Buffer.concat(gathered, gatheredBytes);
    gathered = [];
    gatheredBytes = 0;
    state.hash.update(block);
    const at = position;
    position += block.length;
    writing = before
      .then(() => writeAll(fh, block, at))
      .catch((err) => {
        writeErr = writeErr || err;
      });
    return before;
  };
  try {
    for await (const chunk of body) {
      if (state.have + chunk.length > size) {
        throw failure('TOO_LONG', `${url}: the server sends more than the ${size} bytes the feed gives`, { discard: true });
      }
      gathered.push(chunk);
      gatheredBytes += chunk.length;
      state.have += chunk.length;
      reporter.bytes(state.have, chunk.length);
      if (gatheredBytes >= BLOCK) {
        await flush();
        await state.hash.room();
      } else if (timer === null) {
        timer = setTimeout(flush, GATHER_MS);
      }
      if (writeErr) throw writeErr;
    }
  } finally {
    flush();
    await writing;
  }
  if (writeErr) throw writeErr;
}

// One request for the bytes from `have` on, written after them.
async function receive(entry, fh, state, o, reporter, which) {
  const { size } = entry;
  const res = await open(entry.url, {
    start: state.have,
    signal: o.signal,
    idleTimeoutMs: o.idleTimeoutMs,
    minBytesPerSecond: o.minBytesPerSecond,
    graceMs: o.graceMs,
  });
  const { body } = res;
  try {
    if (state.have > 0 && res.status === 200) {
      // The server ignores ranges: start over, and say so.
      o.restarted.push({
        file: which,
        discardedBytes: state.have,
        message: `${entry.url}: the server sent the whole file (HTTP 200) where bytes ${state.have}-${size - 1} were asked for; the ${state.have} bytes on disk were discarded`,
      });
      o.resumedFrom[which] = 0;
      await fh.truncate(0);
      state.have = 0;
      state.hash.close();
      state.hash = new Hasher();
    } else if (res.status === 206) {
      const r = res.range;
      if (!r || r.start !== state.have || r.end !== size - 1 || (r.total !== null && r.total !== size)) {
        throw failure('BAD_RANGE', `${entry.url}: asked for bytes ${state.have}-${size - 1} of ${size}, got the range ${r ? `${r.start}-${r.end}/${r.total ?? '*'}` : 'none'}`);
      }
    }
    const expected = size - state.have;
    if (res.length !== null && res.length > expected) {
      throw failure('TOO_LONG', `${entry.url}: the server sends ${res.length} bytes where ${expected} remain of the ${size} the feed gives`, { discard: true });
    }
    if (res.length !== null && res.length < expected) {
      throw failure('TOO_SHORT', `${entry.url}: the server sends ${res.length} bytes where ${expected} remain of the ${size} the feed gives`);
    }
    await writeBody(body, fh, state, size, entry.url, reporter);
  } catch (err) {
    body.destroy();
    throw err;
  }
  if (state.have < size) {
    throw failure('TOO_SHORT', `${entry.url}: the body ended after ${state.have} of ${size} bytes`, { cut: true });
  }
}

// The environment's failures: a network that failed or went quiet, a body
// cut short. Not TOO_SLOW: a server that trickles would trickle again.
function retryable(err) {
  return err.code === 'KAVREL_UPDATE_FAILED' && (err.reason === 'IDLE_TIMEOUT' || err.reason === 'NETWORK' || err.cut === true);
}

// The wait before retry number `attempt` (from 0): doubling from `first`,
// at most MAX_RETRY_DELAY_MS, drawn from its upper half so that downloads
// that failed together do not all come back at once.
function retryDelay(first, attempt) {
  const ceiling = Math.min(MAX_RETRY_DELAY_MS, first * 2 ** attempt);
  return Math.round(ceiling / 2 + Math.random() * (ceiling / 2));
}

function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) return reject(abortError(signal));
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError(signal));
    };
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

// Downloads `entry` ({ url, size, sha256 }) to `file`, from where an earlier
// download left it. Returns the bytes that came over the network.
async function fetchFile(entry, file, which, o) {
  const reporter = progressReporter(o.onProgress, which, entry.size);
  const fh = await openPart(file);
  let remove = false;
  try {
    for (let attempt = 0; ; attempt++) {
      if (o.signal && o.signal.aborted) throw abortError(o.signal);
      const state = await partState(fh, entry.size);
      if (attempt === 0) o.resumedFrom[which] = state.have;
      try {
        if (state.have < entry.size) await receive(entry, fh, state, o, reporter, which);
      } catch (err) {
        state.hash.close();
        if (o.signal && o.signal.aborted) throw abortError(o.signal);
        if (err.discard) remove = true;
        if (!retryable(err) || attempt >= o.retries) {
          err.fetchedBytes = reporter.fetched;
          err.retries = o.retried;
          throw err;
        }
        const delayMs = retryDelay(o.retryDelayMs, attempt);
        o.retried.push({ file: which, attempt: attempt + 1, reason: err.reason, message: err.message, delayMs });
        await pause(delayMs, o.signal);
        continue;
      }
      reporter.bytes(state.have, 0, true);
      const digest = await state.hash.digest();
      if (digest !== entry.sha256) {
        remove = true;
        throw failure('DIGEST_MISMATCH', `${entry.url}: the download's SHA-256 is ${digest}, not the ${entry.sha256} the feed gives`);
      }
      return reporter.fetched;
    }
  } finally {
    await fh.close();
    if (remove) await fs.promises.rm(file, { force: true });
  }
}

async function checkSpace(dir, bytes) {
  if (typeof fs.promises.statfs !== 'function') return; // Node before 18.15
  const st = await fs.promises.statfs(dir);
  const free = st.bavail * st.bsize;
  if (free < bytes) {
    throw failure('NO_SPACE', `${dir} has ${free} bytes free; the update needs ${bytes}`, { free, needed: bytes });
  }
}

// The bytes of `file` when it is this user's own file of exactly `size`
// bytes (looked at on the handle before reading), else null.
async function readOwnExactly(file, size) {
  const { fh, st } = await openOwn(file, O_RDONLY);
  if (!fh) return null;
  try {
    if (st.size !== size) return null;
    const buf = Buffer.alloc(size);
    const { bytesRead } = await fh.read(buf, 0, size, 0);
    return bytesRead === size ? buf : null;
  } finally {
    await fh.close();
  }
}

// What stageUpdate gave when `dir` holds exactly this release staged
// already (its manifest, its statement when it has one, and an archive of
// its size and SHA-256, read through one handle), else null: a launch will
// install it, and fetching it again would change nothing.
async function stagedAlready(dir, update) {
  const manifestPath = path.join(dir, 'asar.key');
  const manifest = await readOwnExactly(manifestPath, update.manifest.length);
  if (!manifest || !manifest.equals(update.manifest)) return null;
  if (update.statement !== undefined && update.statement !== null) {
    const statement = await readOwnExactly(path.join(dir, 'release.json'), update.statement.length);
    if (!statement || !statement.equals(update.statement)) return null;
  }
  const archivePath = path.join(dir, 'app.asar');
  const { fh, st } = await openOwn(archivePath, O_RDONLY);
  if (!fh) return null;
  try {
    if (st.size !== update.archive.size) return null;
    const hash = crypto.createHash('sha256');
    const buf = Buffer.allocUnsafe(1024 * 1024);
    for (let position = 0; position < st.size; ) {
      const { bytesRead } = await fh.read(buf, 0, buf.length, position);
      if (bytesRead === 0) return null;
      hash.update(buf.subarray(0, bytesRead));
      position += bytesRead;
    }
    const sha256 = hash.digest('hex');
    if (sha256 !== update.archive.sha256) return null;
    return { version: await versionOfHandle(fh), sha256, archive: archivePath, manifest: manifestPath };
  } finally {
    await fh.close();
  }
}

function checkEntry(entry, what) {
  if (entry === null || typeof entry !== 'object' || typeof entry.url !== 'string' ||
      !Number.isSafeInteger(entry.size) || entry.size < 0 || !/^[0-9a-f]{64}$/.test(entry.sha256)) {
    throw new TypeError(`update.${what} must be { url, size, sha256 } as checkForUpdate gives it`);
  }
}

function createDownloadUpdate({ stageUpdate, checkPath, checkDelay, checkNumber }) {
  function checkOptions(update, o) {
    if (update === null || typeof update !== 'object') throw new TypeError('update must be what checkForUpdate returned');
    checkEntry(update.archive, 'archive');
    if (update.patch !== null && update.patch !== undefined) checkEntry(update.patch, 'patch');
    if (!(update.manifest instanceof Uint8Array)) throw new TypeError('update.manifest must be the manifest\'s bytes');
    for (const name of ['statement', 'releaseKeys']) {
      if (update[name] !== undefined && update[name] !== null && !(update[name] instanceof Uint8Array)) {
        throw new TypeError(`update.${name} must be its bytes as checkForUpdate gives them`);
      }
    }
    if (o === null || typeof o !== 'object') throw new TypeError('options must be an object');
    checkPath('pendingDir', o.pendingDir);
    if (o.installedArchive !== undefined) checkPath('installedArchive', o.installedArchive);
    if (o.keysDir !== undefined) checkPath('keysDir', o.keysDir);
    if (o.onProgress !== undefined && typeof o.onProgress !== 'function') throw new TypeError('onProgress must be a function');
    if (o.idleTimeoutMs !== undefined) checkDelay('idleTimeoutMs', o.idleTimeoutMs, 1);
    if (o.minBytesPerSecond !== undefined) checkNumber('minBytesPerSecond', o.minBytesPerSecond, 0);
    if (o.graceMs !== undefined) checkDelay('graceMs', o.graceMs, 0);
    if (o.retries !== undefined) checkNumber('retries', o.retries, 0, true);
    if (o.retryDelayMs !== undefined) checkDelay('retryDelayMs', o.retryDelayMs, 0);
  }

  return async function downloadUpdate(update, options) {
    checkOptions(update, options);
    const o = {
      ...options,
      retries: options.retries === undefined ? DEFAULT_RETRIES : options.retries,
      retryDelayMs: options.retryDelayMs === undefined ? DEFAULT_RETRY_DELAY_MS : options.retryDelayMs,
      retried: [],
      restarted: [],
      resumedFrom: {},
    };
    if (o.signal && o.signal.aborted) throw abortError(o.signal);
    await fs.promises.mkdir(o.pendingDir, { recursive: true });
    const dir = await fs.promises.realpath(o.pendingDir);
    const lock = await lockFolder(dir);
    try {
      const nameOf = (entry, kind) => path.join(o.pendingDir, `${DOWNLOAD}${entry.sha256.slice(0, 16)}.${kind}${PART}`);
      const archiveFile = nameOf(update.archive, 'archive');
      const patchFile = update.patch ? nameOf(update.patch, 'patch') : null;
      // Downloads of other updates are of no more use.
      for (const name of await fs.promises.readdir(o.pendingDir)) {
        const file = path.join(o.pendingDir, name);
        if (name.startsWith(DOWNLOAD) && name.endsWith(PART) && file !== archiveFile && file !== patchFile) {
          await fs.promises.rm(file, { force: true, recursive: true });
        }
      }
      let fetched = 0;
      let fallback = null;
      const done = (staged, kind) => ({
        ...staged,
        kind,
        downloadedBytes: fetched,
        resumedFrom: o.resumedFrom,
        retries: o.retried,
        restarted: o.restarted,
        fallback,
      });
      const already = await stagedAlready(o.pendingDir, update);
      if (already) return done(already, 'staged');

      const stage = (fields) =>
        stageUpdate({
          pendingDir: o.pendingDir,
          manifest: update.manifest,
          sha256: update.archive.sha256,
          size: update.archive.size,
          statement: update.statement,
          releaseKeys: update.releaseKeys,
          keysDir: o.keysDir === undefined ? update.keysDir : o.keysDir,
          installedArchive: o.installedArchive,
          clientPath: o.clientPath,
          runTimeoutMs: o.runTimeoutMs,
          ...fields,
        });

      if (patchFile && o.installedArchive !== undefined) {
        try {
          await checkSpace(o.pendingDir, update.patch.size + update.archive.size);
          fetched += await fetchFile(update.patch, patchFile, 'patch', o);
          const staged = await stage({ patch: patchFile });
          await fs.promises.rm(patchFile, { force: true });
          return done(staged, 'patch');
        } catch (err) {
          if (err.fetchedBytes) fetched += err.fetchedBytes;
          // The patch itself is at fault: missing, not the file the feed
          // gives, or it does not make the archive. A network that fails
          // (kept for a later call to resume), a server too slow, or a full
          // disk is no reason to fetch the whole archive instead.
          const patchFault =
            (err.code === 'KAVREL_UPDATE_FAILED' && !retryable(err) && !['NO_SPACE', 'BUSY', 'TOO_SLOW'].includes(err.reason)) ||
            (err.code === 'KAVREL_STAGE_REFUSED' && ['PATCH_FAILED', 'DIGEST_MISMATCH', 'PATCH_SIZE', 'SIZE_MISMATCH'].includes(err.reason));
          if (!patchFault) throw err;
          await fs.promises.rm(patchFile, { force: true });
          fallback = { reason: err.reason, message: err.message };
          if (o.onProgress) o.onProgress({ file: 'archive', bytes: 0, total: update.archive.size, bytesPerSecond: 0, fallback });
        }
      }
      await checkSpace(o.pendingDir, 2 * update.archive.size);
      try {
        fetched += await fetchFile(update.archive, archiveFile, 'archive', o);
      } catch (err) {
        if (err.fetchedBytes) err.fetchedBytes += fetched;
        if (fallback) err.fallback = fallback;
        throw err;
      }
      let staged;
      try {
        staged = await stage({ archive: archiveFile });
      } catch (err) {
        // Kept for another try when a launch holds the folder.
        if (!err.retryable) await fs.promises.rm(archiveFile, { force: true });
        if (fallback) err.fallback = fallback;
        throw err;
      }
      await fs.promises.rm(archiveFile, { force: true });
      return done(staged, 'full');
    } finally {
      await lock.close();
    }
  };
}

module.exports = { createDownloadUpdate, lockFolder };
