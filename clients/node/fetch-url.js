'use strict';
// One GET of an http:, https: or file: URL, from a byte offset, as a stream:
// redirects followed (never from https to http, at most MAX_REDIRECTS), an
// idle timeout, a minimum average rate after a grace period (a trickle
// resets the idle timeout at every byte, never this), cancellation through
// an AbortSignal. Inside Electron's main process through Electron's net
// (Chromium's network stack: the system's proxy settings, PAC, proxy
// logins, the OS's certificate store); elsewhere through Node's http/https
// and the proxy the environment names (HTTPS_PROXY, HTTP_PROXY, NO_PROXY).
// No dependencies.

const http = require('node:http');
const https = require('node:https');
const { isIP } = require('node:net');
const tls = require('node:tls');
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
  if (!NETWORK_CODES.has(err.code) && err.message !== 'aborted' && !chromiumNetworkError(err)) return err;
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
function open(url, { start = 0, signal, idleTimeoutMs = DEFAULT_IDLE_TIMEOUT_MS, minBytesPerSecond = DEFAULT_MIN_BYTES_PER_SECOND, graceMs = DEFAULT_GRACE_MS, headers, session, onLogin } = {}) {
  const u = url instanceof URL ? url : new URL(url);
  if (signal && signal.aborted) return Promise.reject(abortError(signal));
  if (u.protocol === 'file:') return openFile(u, start, signal);
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    return Promise.reject(failure('BAD_URL', `${u.href}: only http:, https: and file: URLs are fetched`));
  }
  return openHttp(u, start, { signal, idleTimeoutMs, minBytesPerSecond, graceMs, headers, session, onLogin, first: u }, 0);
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

// The app's own request headers (a private feed's Authorization): names and
// values as HTTP allows, none of those this module sets or a connection owns.
const OWN_HEADERS = new Set(['range', 'accept-encoding', 'host', 'connection', 'content-length', 'transfer-encoding', 'proxy-authorization', 'te', 'upgrade', 'keep-alive', 'expect', 'cookie2', 'trailer']);
function checkNetOptions(o) {
  if (o.headers !== undefined) {
    if (o.headers === null || typeof o.headers !== 'object' || Array.isArray(o.headers)) throw new TypeError('headers must be an object of header names and string values');
    for (const [name, value] of Object.entries(o.headers)) {
      if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) throw new TypeError(`headers: ${JSON.stringify(name)} is not a header name`);
      if (OWN_HEADERS.has(name.toLowerCase())) throw new TypeError(`headers: ${name} is set by the module or the connection, not by the app`);
      if (typeof value !== 'string' || /[\0\r\n]/.test(value)) throw new TypeError(`headers: the value of ${name} must be a string without line breaks`);
    }
  }
  if (o.session !== undefined && (o.session === null || typeof o.session !== 'object')) throw new TypeError("session must be an Electron session (session.defaultSession or session.fromPartition(...))");
  if (o.onLogin !== undefined && typeof o.onLogin !== 'function') throw new TypeError('onLogin must be a function');
}

// Inside Electron's main process, Electron itself (its `net` reaches the
// network through Chromium: the system's proxy, PAC, proxy logins, the OS's
// certificate store); elsewhere null, and Node's http/https are used.
function electronMain() {
  if (!process.versions.electron || process.type !== 'browser') return null;
  return require('electron');
}

// Chromium's names for failures of a connection, a name or a proxy.
const CHROMIUM_NETWORK_ERRORS = new Set([
  'CONNECTION_REFUSED', 'CONNECTION_RESET', 'CONNECTION_CLOSED', 'CONNECTION_ABORTED', 'CONNECTION_FAILED',
  'CONNECTION_TIMED_OUT', 'TIMED_OUT', 'NAME_NOT_RESOLVED', 'NAME_RESOLUTION_FAILED', 'INTERNET_DISCONNECTED',
  'NETWORK_CHANGED', 'ADDRESS_UNREACHABLE', 'PROXY_CONNECTION_FAILED', 'TUNNEL_CONNECTION_FAILED', 'EMPTY_RESPONSE',
  'CONTENT_LENGTH_MISMATCH', 'INCOMPLETE_CHUNKED_ENCODING', 'NETWORK_IO_SUSPENDED', 'SOCKET_NOT_CONNECTED',
  'HTTP2_PROTOCOL_ERROR', 'QUIC_PROTOCOL_ERROR', 'NETWORK_ACCESS_DENIED',
]);
function chromiumNetworkError(err) {
  const m = /^net::ERR_([A-Z0-9_]+)$/.exec((err && err.message) || '');
  return m !== null && CHROMIUM_NETWORK_ERRORS.has(m[1]);
}

function proxyRefused(what, status) {
  if (status === 407) {
    return failure('PROXY_AUTH', `${what}: the proxy asks for a login (HTTP 407); give it in the proxy's URL (Node) or answer onLogin (Electron)`, { status });
  }
  return failure('NETWORK', `${what}: the proxy answered HTTP ${status}`, { status, retryable: true });
}

// HTTPS_PROXY / HTTP_PROXY / NO_PROXY (lower case first, as curl and undici
// read them) for Node's own requests. Null when `u` goes direct.
function envProxy(u) {
  const env = (name) => process.env[name] || process.env[name.toUpperCase()] || '';
  const value = env(u.protocol === 'https:' ? 'https_proxy' : 'http_proxy');
  if (!value || bypassed(u, env('no_proxy'))) return null;
  let p;
  try {
    p = new URL(value.includes('://') ? value : `http://${value}`);
  } catch {
    throw failure('BAD_URL', `the proxy ${JSON.stringify(value)} is not a URL`);
  }
  if (p.protocol !== 'http:' && p.protocol !== 'https:') throw failure('BAD_URL', `the proxy ${p.protocol}//${p.host} is not an http: or https: proxy`);
  const login = p.username ? { 'proxy-authorization': `Basic ${Buffer.from(`${decodeURIComponent(p.username)}:${decodeURIComponent(p.password)}`).toString('base64')}` } : {};
  return { url: p, port: Number(p.port) || (p.protocol === 'https:' ? 443 : 80), login, get: p.protocol === 'https:' ? https.request : http.request };
}

// NO_PROXY: names (a name covers its subdomains; a leading "." or "*." is
// the same), addresses, optional ":port", or "*".
function bypassed(u, list) {
  const host = u.hostname.replace(/^\[|\]$/g, '').toLowerCase();
  const port = u.port || (u.protocol === 'https:' ? '443' : '80');
  for (const entry of list.toLowerCase().split(/[\s,]+/)) {
    if (entry === '*') return true;
    const m = isIP(entry) ? [entry, entry] : /^(?:\[([^\]]+)\]|([^:]+))(?::(\d+))?$/.exec(entry);
    if (!m) continue;
    const name = (m[1] || m[2]).replace(/^\*?\./, '');
    if (m[3] && m[3] !== port) continue;
    if (name && (host === name || host.endsWith(`.${name}`))) return true;
  }
  return false;
}

// A TLS connection to `u`'s host through an HTTP CONNECT tunnel of `proxy`,
// checked as https checks a direct one (the CA store, NODE_EXTRA_CA_CERTS,
// the host's name).
function tunnel(proxy, u, track, done) {
  const host = u.hostname.replace(/^\[|\]$/g, '');
  const target = `${u.hostname}:${u.port || 443}`;
  const req = proxy.get({ hostname: proxy.url.hostname, port: proxy.port, method: 'CONNECT', path: target, headers: { host: target, ...proxy.login } });
  track(req);
  req.once('connect', (res, socket, head) => {
    if (res.statusCode !== 200) {
      socket.destroy();
      done(proxyRefused(`${u.href} through ${proxy.url.host}`, res.statusCode));
      return;
    }
    if (head.length > 0) socket.unshift(head);
    done(null, tls.connect({ socket, host, servername: isIP(host) ? undefined : host, ALPNProtocols: ['http/1.1'] }));
  });
  req.once('error', done);
  req.end();
}

// One GET through Node's http/https, through the environment's proxy when
// it names one. `on.response({ status, headers, body })` or `on.error(err)`;
// returns a function that ends it.
function nodeRequest(u, headers, o, on) {
  const proxy = envProxy(u);
  const mine = u.protocol === 'https:' ? https.get : http.get;
  let connect = null;
  let req;
  if (!proxy) {
    req = mine(u, { headers });
  } else if (u.protocol === 'http:') {
    // An http: URL goes to the proxy whole (absolute form).
    req = proxy.get({ hostname: proxy.url.hostname, port: proxy.port, path: u.href, headers: { ...headers, host: u.host, ...proxy.login } });
    req.end();
  } else {
    req = mine(u, { headers, createConnection: (opts, done) => tunnel(proxy, u, (r) => (connect = r), done) });
  }
  req.on('response', (res) => on.response({ status: res.statusCode, headers: res.headers, body: res }));
  req.on('error', on.error);
  return (err) => {
    if (connect) connect.destroy();
    req.destroy(err);
  };
}

// What the app answers to a login (a proxy's, or a server's): Electron's
// 'login' event, handed to onLogin; without one, or with no answer, the
// login is cancelled as Electron cancels it. `refused(authInfo)` is told.
function answerLogin(onLogin, authInfo, callback, refused) {
  const cancel = () => {
    refused(authInfo);
    callback();
  };
  if (!onLogin) return cancel();
  Promise.resolve()
    .then(() => onLogin({ ...authInfo }))
    .then((c) => (c && typeof c.username === 'string' && typeof c.password === 'string' ? callback(c.username, c.password) : cancel()), cancel);
}

// One GET through Electron's net on the app's session (the default one
// unless given). Redirects are not followed by Chromium: each one comes back
// here, to be checked and asked for anew like any other request.
function electronRequest(electron, u, headers, o, on) {
  let req = null;
  let ended = false;
  electron.app.whenReady().then(() => {
    if (ended) return;
    const options = { url: u.href, method: 'GET', headers, redirect: 'manual', cache: 'no-store' };
    if (o.session) options.session = o.session;
    req = electron.net.request(options);
    req.on('redirect', (status, method, location) => {
      req.abort();
      on.response({ status, headers: { location }, body: null });
    });
    req.on('response', (res) => on.response({ status: res.statusCode, headers: res.headers, body: res }));
    // A tunnel whose login was cancelled fails as any tunnel does
    // (net::ERR_TUNNEL_CONNECTION_FAILED): this one is the login's fault.
    let refusedProxy = null;
    req.on('login', (authInfo, callback) => answerLogin(o.onLogin, authInfo, callback, (info) => {
      if (info.isProxy) refusedProxy = info;
    }));
    req.on('error', (err) => on.error(refusedProxy ? proxyRefused(`${u.href} through ${refusedProxy.host}:${refusedProxy.port}`, 407) : err));
    req.end();
  }).catch(on.error);
  return () => {
    ended = true;
    if (req) req.abort();
  };
}

function sameOrigin(a, b) {
  return a.protocol === b.protocol && a.host === b.host;
}

function openHttp(u, start, o, redirects) {
  const { signal, idleTimeoutMs, minBytesPerSecond, graceMs } = o;
  return new Promise((resolve, reject) => {
    // identity: a compressed body has other sizes and ranges than the file.
    // The app's headers go only to the origin it named.
    const headers = { ...(o.headers && sameOrigin(u, o.first) ? o.headers : {}), 'accept-encoding': 'identity' };
    if (start > 0) headers.range = `bytes=${start}-`;
    let settled = false;
    let body = null;
    let end = null;
    const stop = () => {
      clearInterval(rateTimer);
      clearTimeout(idleTimer);
      if (signal) signal.removeEventListener('abort', onAbort);
    };
    const fail = (err) => {
      stop();
      // The body's reader sees this error, not the connection's own.
      if (body) body.destroy(err);
      if (end) end(err);
      if (!settled) reject(err);
      settled = true;
    };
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
    // From the request to its answer, then between chunks of the body.
    const idleTimer = setTimeout(() => fail(failure('IDLE_TIMEOUT', `${u.href}: no data for ${idleTimeoutMs} ms`, { idleTimeoutMs })), idleTimeoutMs);
    const onAbort = () => fail(abortError(signal));
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      fn(value);
    };
    const electron = electronMain();
    const transport = electron ? (...a) => electronRequest(electron, ...a) : nodeRequest;
    try {
      end = transport(u, headers, o, {
        error: (err) => {
          if (settled) return;
          stop();
          settle(reject, networkError(u.href, err));
        },
        response: (res) => onResponse(res),
      });
    } catch (err) {
      stop();
      settle(reject, networkError(u.href, err));
    }
    function onResponse(res) {
      if (settled) {
        if (res.body) res.body.destroy();
        return;
      }
      idleTimer.refresh();
      const { status } = res;
      if (status !== 200 && status !== 206) {
        stop();
        if (res.body) res.body.resume();
      }
      if ([301, 302, 303, 307, 308].includes(status)) {
        const location = res.headers.location;
        if (!location) return settle(reject, failure('HTTP_STATUS', `${u.href}: HTTP ${status} without a Location`, { status }));
        let next;
        try {
          next = new URL(location, u);
        } catch {
          return settle(reject, failure('BAD_URL', `${u.href}: HTTP ${status} to an invalid Location`));
        }
        if (redirects >= MAX_REDIRECTS) {
          return settle(reject, failure('REDIRECT_LOOP', `${u.href}: more than ${MAX_REDIRECTS} redirects`));
        }
        if (next.protocol !== 'https:' && (u.protocol === 'https:' || next.protocol !== 'http:')) {
          return settle(reject, failure('BAD_URL', `${u.href}: a redirect to ${next.protocol} is not followed`));
        }
        return settle(resolve, openHttp(next, start, o, redirects + 1));
      }
      if (status === 407) return settle(reject, proxyRefused(u.href, status));
      if (status !== 200 && status !== 206) {
        return settle(reject, failure('HTTP_STATUS', `${u.href}: HTTP ${status}`, { status }));
      }
      const lengthText = res.headers['content-length'];
      const length = lengthText !== undefined && /^\d+$/.test(lengthText) ? Number(lengthText) : null;
      // The body as the reader gets it: counted for the rate and the idle
      // timeout, its network failures as NETWORK.
      body = new Transform({
        transform(chunk, encoding, done) {
          received += chunk.length;
          idleTimer.refresh();
          done(null, chunk);
        },
      });
      res.body.on('error', (err) => body.destroy(networkError(u.href, err)));
      body.on('close', () => {
        stop();
        res.body.destroy();
        end();
      });
      res.body.pipe(body);
      settle(resolve, { body, status, length, range: status === 206 ? parseRange(res.headers['content-range']) : null, url: u });
    }
  });
}

module.exports = { open, checkNetOptions, failure, abortError, networkError, DEFAULT_IDLE_TIMEOUT_MS, DEFAULT_MIN_BYTES_PER_SECOND, DEFAULT_GRACE_MS, MAX_REDIRECTS };
