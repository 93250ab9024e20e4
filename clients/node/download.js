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
const os = require('node:os');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
// The update folder, as files (never into an archive).
const fs = require('./archive-fs');
const { open, failure, abortError } = require('./fetch-url');

const DOWNLOAD = 'download-';
const PART = '.part';
const DEFAULT_RETRIES = 3;
const PROGRESS_INTERVAL_MS = 200;
// Network failures worth another request from where the file ends.
const RETRYABLE = new Set(['ECONNRESET', 'ECONNREFUSED', 'EPIPE', 'ETIMEDOUT', 'ERR_STREAM_PREMATURE_CLOSE', 'UND_ERR_SOCKET']);

// The lock: a listening socket whose name is derived from the folder. Linux:
// the abstract namespace; Windows: a named pipe (its first instance is
// exclusive); elsewhere a socket file, taken over when nobody answers on it.
function lockAddress(dir) {
  const key = crypto
    .createHash('sha256')
    .update(process.platform === 'win32' ? dir.toLowerCase() : dir)
    .digest('hex')
    .slice(0, 32);
  if (process.platform === 'win32') return `\\\\.\\pipe\\kavrel-update-${key}`;
  if (process.platform === 'linux') return `\0kavrel-update-${key}`;
  return path.join(os.tmpdir(), `kavrel-update-${key}.sock`);
}

function listen(address) {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => socket.destroy());
    server.once('error', reject);
    server.listen(address, () => {
      server.unref();
      resolve(server);
    });
  });
}

function answers(address) {
  return new Promise((resolve) => {
    const s = net.connect(address);
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

async function lockFolder(dir) {
  const address = lockAddress(dir);
  const busy = () =>
    failure('BUSY', `another download into ${dir} is under way (another window or instance of the app); try again once it has ended`, {
      retryable: true,
    });
  try {
    return await listen(address);
  } catch (err) {
    if (err.code !== 'EADDRINUSE') throw err;
    if (address.startsWith('\0') || process.platform === 'win32' || (await answers(address))) throw busy();
    // A socket file left by a holder that died.
    await fs.promises.rm(address, { force: true });
    try {
      return await listen(address);
    } catch (again) {
      if (again.code === 'EADDRINUSE') throw busy();
      throw again;
    }
  }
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

// Size and SHA-256 state of what is on disk already (a download cut short).
async function partState(file, size) {
  let have = 0;
  try {
    have = (await fs.promises.stat(file)).size;
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  if (have > size) {
    await fs.promises.truncate(file, 0);
    have = 0;
  }
  const hash = new Hasher();
  try {
    if (have > 0) {
      for await (const chunk of fs.createReadStream(file, { end: have - 1, highWaterMark: 1024 * 1024 })) {
        hash.update(chunk);
        await hash.room();
      }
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
async function writeBody(body, file, state, size, url, reporter) {
  const fh = await fs.promises.open(file, state.have > 0 ? 'r+' : 'w');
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
  } finally {
    await fh.close();
  }
}

// One request for the bytes from `have` on, written after them.
async function receive(entry, file, state, o, reporter) {
  const { size } = entry;
  const res = await open(entry.url, { start: state.have, signal: o.signal, idleTimeoutMs: o.idleTimeoutMs });
  const { body } = res;
  try {
    if (state.have > 0 && res.status === 200) {
      // The server ignores ranges: start over.
      await fs.promises.truncate(file, 0);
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
    await writeBody(body, file, state, size, entry.url, reporter);
  } catch (err) {
    body.destroy();
    throw err;
  }
  if (state.have < size) {
    throw failure('TOO_SHORT', `${entry.url}: the body ended after ${state.have} of ${size} bytes`, { cut: true });
  }
}

function retryable(err) {
  if (err.code === 'KAVREL_UPDATE_FAILED') return err.reason === 'IDLE_TIMEOUT' || err.cut === true;
  return RETRYABLE.has(err.code) || err.message === 'aborted';
}

// Downloads `entry` ({ url, size, sha256 }) to `file`, from where an earlier
// download left it. Returns the bytes that came over the network.
async function fetchFile(entry, file, which, o) {
  const reporter = progressReporter(o.onProgress, which, entry.size);
  for (let attempt = 0; ; attempt++) {
    if (o.signal && o.signal.aborted) throw abortError(o.signal);
    const state = await partState(file, entry.size);
    if (attempt === 0) o.resumedFrom[which] = state.have;
    try {
      if (state.have < entry.size) await receive(entry, file, state, o, reporter);
      else if (attempt === 0 && state.have === 0) await fs.promises.writeFile(file, '');
    } catch (err) {
      state.hash.close();
      if (o.signal && o.signal.aborted) throw abortError(o.signal);
      if (err.discard) await fs.promises.rm(file, { force: true });
      if (!retryable(err) || attempt >= o.retries) {
        err.fetchedBytes = reporter.fetched;
        throw err;
      }
      o.retried.push({ file: which, attempt: attempt + 1, message: err.message });
      continue;
    }
    reporter.bytes(state.have, 0, true);
    const digest = await state.hash.digest();
    if (digest !== entry.sha256) {
      await fs.promises.rm(file, { force: true });
      throw failure('DIGEST_MISMATCH', `${entry.url}: the download's SHA-256 is ${digest}, not the ${entry.sha256} the feed gives`);
    }
    return reporter.fetched;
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
    if (o === null || typeof o !== 'object') throw new TypeError('options must be an object');
    checkPath('pendingDir', o.pendingDir);
    if (o.installedArchive !== undefined) checkPath('installedArchive', o.installedArchive);
    if (o.onProgress !== undefined && typeof o.onProgress !== 'function') throw new TypeError('onProgress must be a function');
    if (o.idleTimeoutMs !== undefined) checkDelay('idleTimeoutMs', o.idleTimeoutMs, 1);
    if (o.retries !== undefined) checkNumber('retries', o.retries, 0, true);
  }

  return async function downloadUpdate(update, options) {
    checkOptions(update, options);
    const o = {
      ...options,
      retries: options.retries === undefined ? DEFAULT_RETRIES : options.retries,
      retried: [],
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
          await fs.promises.rm(file, { force: true });
        }
      }
      const stage = (fields) =>
        stageUpdate({
          pendingDir: o.pendingDir,
          manifest: update.manifest,
          sha256: update.archive.sha256,
          installedArchive: o.installedArchive,
          clientPath: o.clientPath,
          runTimeoutMs: o.runTimeoutMs,
          statement: update.statement, releaseKeys: update.releaseKeys, size: update.size, keysDir: update.keysDir,
          ...fields,
        });
      let fetched = 0;
      let fallback = null;
      const done = (staged, kind) => ({
        ...staged,
        kind,
        downloadedBytes: fetched,
        resumedFrom: o.resumedFrom,
        retries: o.retried,
        fallback,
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
          // (kept for a later call to resume) or a full disk is no reason
          // to fetch the whole archive instead.
          const patchFault =
            (err.code === 'KAVREL_UPDATE_FAILED' && !retryable(err) && !['NO_SPACE', 'BUSY'].includes(err.reason)) ||
            (err.code === 'KAVREL_STAGE_REFUSED' && ['PATCH_FAILED', 'DIGEST_MISMATCH'].includes(err.reason));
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
      lock.close();
    }
  };
}

module.exports = { createDownloadUpdate, lockAddress };
