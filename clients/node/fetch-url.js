'use strict';
// One GET of an http:, https: or file: URL, from a byte offset, as a stream:
// redirects followed (never from https to http, at most MAX_REDIRECTS), an
// idle timeout, a minimum average rate after a grace period (a trickle
// resets the idle timeout at every byte, never this), cancellation through
// an AbortSignal. No dependencies.

const http = require('node:http');
const https = require('node:https');
const { Transform } = require('node:stream');
const { fileURLToPath } = require('node:url');
// Files of a feed on disk, as files (never into an archive).
const fs = require('./archive-fs');

const MAX_REDIRECTS = 5;
const DEFAULT_IDLE_TIMEOUT_MS = 30000;
// About a dial-up modem's rate: a real network, however poor, stays above it.
const DEFAULT_MIN_BYTES_PER_SECOND = 1024;
const DEFAULT_GRACE_MS = 30000;
const RATE_CHECK_MS = 250;
// The system's failures of a connection or a name: the environment's, worth
// another request, and reported as NETWORK with the system's error as cause.
const NETWORK_CODES = new Set([
  'ECONNRESET', 'ECONNREFUSED', 'ECONNABORTED', 'EPIPE', 'ETIMEDOUT', 'EHOSTUNREACH', 'ENETUNREACH',
  'ENETDOWN', 'EHOSTDOWN', 'ENOTFOUND', 'EAI_AGAIN', 'ERR_STREAM_PREMATURE_CLOSE', 'UND_ERR_SOCKET',
]);

function failure(reason, message, fields) {
  const err = new Error(message);
  err.code = 'KAVREL_UPDATE_FAILED';
  err.reason = reason;
  return Object.assign(err, fields);
}

// A failure of the network as NETWORK, the system's error kept as `cause`;
// anything else as it is.
function networkError(url, err) {
  if (!err || err.code === 'KAVREL_UPDATE_FAILED' || err.name === 'AbortError') return err;
  if (!NETWORK_CODES.has(err.code) && err.message !== 'aborted') return err;
  return failure('NETWORK', `${url}: ${err.message}${err.code && !err.message.includes(err.code) ? ` (${err.code})` : ''}`, {
    cause: err,
    retryable: true,
  });
}

function abortError(signal) {
  const err = new Error('the update was cancelled', { cause: signal.reason });
  err.name = 'AbortError';
  err.code = 'ABORT_ERR';
  return err;
}

// { body, status, length, range, url } where length is the Content-Length
// (or null) and range the parsed Content-Range of a 206 ({ start, end,
// total }, total null for "*"). `start` > 0 asks for the bytes from there.
// Each request (each redirect too) must average minBytesPerSecond of body
// from its start once graceMs have passed, else it fails with TOO_SLOW.
function open(url, { start = 0, signal, idleTimeoutMs = DEFAULT_IDLE_TIMEOUT_MS, minBytesPerSecond = DEFAULT_MIN_BYTES_PER_SECOND, graceMs = DEFAULT_GRACE_MS } = {}) {
  const u = url instanceof URL ? url : new URL(url);
  if (signal && signal.aborted) return Promise.reject(abortError(signal));
  if (u.protocol === 'file:') return openFile(u, start, signal);
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    return Promise.reject(failure('BAD_URL', `${u.href}: only http:, https: and file: URLs are fetched`));
  }
  return openHttp(u, start, { signal, idleTimeoutMs, minBytesPerSecond, graceMs }, 0);
}

async function openFile(u, start, signal) {
  const file = fileURLToPath(u);
  let size;
  try {
    const st = await fs.promises.stat(file);
    if (!st.isFile()) throw failure('HTTP_STATUS', `${u.href} is not a file`, { status: 404 });
    size = st.size;
  } catch (err) {
    if (err.code === 'ENOENT') throw failure('HTTP_STATUS', `${u.href} does not exist`, { status: 404 });
    throw err;
  }
  const body = fs.createReadStream(file, { start, highWaterMark: 1024 * 1024, signal });
  if (start > 0) {
    return { body, status: 206, length: Math.max(0, size - start), range: { start, end: size - 1, total: size }, url: u };
  }
  return { body, status: 200, length: size, range: null, url: u };
}

function parseRange(value) {
  const m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(value || '');
  if (!m) return null;
  return { start: Number(m[1]), end: Number(m[2]), total: m[3] === '*' ? null : Number(m[3]) };
}

function openHttp(u, start, o, redirects) {
  const { signal, idleTimeoutMs, minBytesPerSecond, graceMs } = o;
  return new Promise((resolve, reject) => {
    const get = u.protocol === 'https:' ? https.get : http.get;
    // identity: a compressed body has other sizes and ranges than the file.
    const headers = { 'accept-encoding': 'identity' };
    if (start > 0) headers.range = `bytes=${start}-`;
    // Body bytes over the time since this request started, checked from
    // the end of the grace period on.
    const started = Date.now();
    let received = 0;
    const rateTimer = setInterval(() => {
      const elapsed = Date.now() - started;
      if (elapsed < graceMs || (received * 1000) / elapsed >= minBytesPerSecond) return;
      const rate = Math.round((received * 1000) / elapsed);
      fail(failure('TOO_SLOW', `${u.href}: ${received} bytes in ${Math.round(elapsed)} ms (${rate} bytes per second), below the minimum of ${minBytesPerSecond} bytes per second after the first ${graceMs} ms`, {
        minBytesPerSecond,
        graceMs,
      }));
    }, RATE_CHECK_MS);
    rateTimer.unref();
    let req;
    try {
      req = get(u, { headers, signal });
    } catch (err) {
      clearInterval(rateTimer);
      reject(err);
      return;
    }
    let response = null;
    let body = null;
    const fail = (err) => {
      clearInterval(rateTimer);
      // The body's reader sees this error, not the socket's "aborted".
      if (body) body.destroy(err);
      if (response) response.destroy(err);
      req.destroy(err);
      reject(err);
    };
    req.setTimeout(idleTimeoutMs, () => fail(failure('IDLE_TIMEOUT', `${u.href}: no data for ${idleTimeoutMs} ms`, { idleTimeoutMs })));
    req.on('error', (err) => {
      clearInterval(rateTimer);
      reject(err.name === 'AbortError' && signal ? abortError(signal) : networkError(u.href, err));
    });
    req.on('response', (res) => {
      response = res;
      const status = res.statusCode;
      if (status !== 200 && status !== 206) clearInterval(rateTimer);
      if ([301, 302, 303, 307, 308].includes(status)) {
        res.resume();
        const location = res.headers.location;
        if (!location) return reject(failure('HTTP_STATUS', `${u.href}: HTTP ${status} without a Location`, { status }));
        let next;
        try {
          next = new URL(location, u);
        } catch {
          return reject(failure('BAD_URL', `${u.href}: HTTP ${status} to an invalid Location`));
        }
        if (redirects >= MAX_REDIRECTS) {
          return reject(failure('REDIRECT_LOOP', `${u.href}: more than ${MAX_REDIRECTS} redirects`));
        }
        if (next.protocol !== 'https:' && (u.protocol === 'https:' || next.protocol !== 'http:')) {
          return reject(failure('BAD_URL', `${u.href}: a redirect to ${next.protocol} is not followed`));
        }
        return resolve(openHttp(next, start, o, redirects + 1));
      }
      if (status !== 200 && status !== 206) {
        res.resume();
        return reject(failure('HTTP_STATUS', `${u.href}: HTTP ${status}`, { status }));
      }
      const lengthText = res.headers['content-length'];
      const length = lengthText !== undefined && /^\d+$/.test(lengthText) ? Number(lengthText) : null;
      // The body as the reader gets it: counted for the rate, its network
      // failures as NETWORK. The idle timeout covers it too: the socket's
      // timeout stays set.
      body = new Transform({
        transform(chunk, encoding, done) {
          received += chunk.length;
          done(null, chunk);
        },
      });
      res.on('error', (err) => body.destroy(err.name === 'AbortError' && signal ? abortError(signal) : networkError(u.href, err)));
      body.on('close', () => {
        clearInterval(rateTimer);
        res.destroy();
      });
      res.pipe(body);
      resolve({ body, status, length, range: status === 206 ? parseRange(res.headers['content-range']) : null, url: u });
    });
  });
}

module.exports = { open, failure, abortError, networkError, DEFAULT_IDLE_TIMEOUT_MS, DEFAULT_MIN_BYTES_PER_SECOND, DEFAULT_GRACE_MS, MAX_REDIRECTS };
