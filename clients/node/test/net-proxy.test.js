'use strict';
// checkForUpdate and downloadUpdate through a proxy and through Electron's
// net (played by fixtures/electron-net-standin.js), each in a process of its
// own (fixtures/net-child.js): plain Node reads HTTPS_PROXY/HTTP_PROXY/
// NO_PROXY and NODE_EXTRA_CA_CERTS; inside Electron every request goes
// through net and none through Node's own stack. The proxy is a real one
// started here (http: URLs forwarded whole, https: through CONNECT, an
// optional Basic login); the https server's certificate comes from a CA
// made here with openssl (on Windows Node, by scripts/test-node-win.sh in
// KAVREL_TEST_TLS_DIR). Needs KAVREL_CLIENT and KAVREL_SEAL (see
// scripts/test-node.sh).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { exe, exitingProgram } = require('./fixtures/programs.js');

let scratch;
let client;
let seal;
const dir = (...p) => path.join(scratch, ...p);
const CHILD = path.join(__dirname, 'fixtures', 'net-child.js');
const MODULE = path.join(__dirname, '..');

function tool(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} must name the built program (see scripts/test-node.sh)`);
  return path.resolve(file);
}

async function pack(version, data) {
  const src = dir('src', version);
  fs.mkdirSync(src, { recursive: true });
  fs.writeFileSync(path.join(src, 'package.json'), JSON.stringify({ name: 'kavrel', version }));
  fs.writeFileSync(path.join(src, 'data.bin'), data);
  await asar.createPackage(src, dir(`${version}.asar`));
}

before(async () => {
  client = tool('KAVREL_CLIENT');
  seal = tool('KAVREL_SEAL');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-net-'));
  execFileSync(seal, ['keygen', '--out', dir('keyset.json')]);
  await pack('1.0.0', randomBytes(64 * 1024));
  await pack('1.1.0', randomBytes(1024 * 1024));
  execFileSync(seal, ['publish', '--unsigned', '--keyset', dir('keyset.json'), '--asar', dir('1.1.0.asar'), '--channel', 'latest', '--out', dir('feed')]);
  // A CA, and a certificate for 127.0.0.1 and localhost that it signed.
  // Windows Node runs no Linux openssl: there the script made them.
  const made = process.env.KAVREL_TEST_TLS_DIR;
  if (made) {
    for (const f of ['ca.pem', 'srv.key', 'srv.pem']) fs.copyFileSync(path.join(made, f), dir(f));
    return;
  }
  const ssl = (...args) => execFileSync('openssl', args, { cwd: scratch, stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=kavrel test CA');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'srv.key', '-out', 'srv.csr', '-subj', '/CN=localhost');
  fs.writeFileSync(dir('ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  ssl('x509', '-req', '-in', 'srv.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'srv.pem', '-days', '2', '-extfile', 'ext');
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// The feed folder over http: or https:, with "bytes=N-" ranges. `cut` ends
// the first archive response after that many bytes; `hook(req, res)` may
// answer a request itself. `seen` holds each request's path and headers.
async function origin(protocol, { cut, hook } = {}) {
  const seen = [];
  let cutDone = false;
  const handler = (req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    seen.push({ path: p, headers: req.headers });
    if (hook && hook(req, res, p)) return;
    const file = dir('feed', p);
    if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return res.writeHead(404).end();
    const bytes = fs.readFileSync(file);
    const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    const start = m ? Number(m[1]) : 0;
    const body = bytes.subarray(start);
    res.writeHead(m ? 206 : 200, { 'content-length': body.length, ...(m ? { 'content-range': `bytes ${start}-${bytes.length - 1}/${bytes.length}` } : {}) });
    if (cut !== undefined && !cutDone && p.endsWith('.asar')) {
      cutDone = true;
      res.write(body.subarray(0, cut), () => res.socket.destroy());
      return undefined;
    }
    return res.end(body);
  };
  const server = protocol === 'https:'
    ? https.createServer({ key: fs.readFileSync(dir('srv.key')), cert: fs.readFileSync(dir('srv.pem')) }, handler)
    : http.createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `${protocol}//127.0.0.1:${server.address().port}/`, seen, close: () => closeServer(server) };
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((resolve) => server.close(resolve));
}

// A forward proxy: absolute-form requests forwarded, CONNECT tunnelled;
// with `login` ("user:pass") anything else is answered 407.
async function proxy({ login } = {}) {
  const log = [];
  const sockets = new Set();
  const allowed = (req) => !login || req.headers['proxy-authorization'] === `Basic ${Buffer.from(login).toString('base64')}`;
  const deny = { 'proxy-authenticate': 'Basic realm="kavrel test"' };
  const server = http.createServer((req, res) => {
    log.push({ method: req.method, target: req.url, login: Boolean(req.headers['proxy-authorization']) });
    if (!allowed(req)) return res.writeHead(407, deny).end();
    const headers = { ...req.headers };
    delete headers['proxy-authorization'];
    const up = http.request(req.url, { method: req.method, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
      r.on('aborted', () => res.destroy());
    });
    up.on('error', () => res.destroy());
    return up.end();
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('connect', (req, socket, head) => {
    log.push({ method: 'CONNECT', target: req.url, login: Boolean(req.headers['proxy-authorization']) });
    if (!allowed(req)) {
      socket.end(`HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="kavrel test"\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    const [host, port] = req.url.split(':');
    const up = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    sockets.add(up);
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
    up.on('close', () => socket.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    log,
    close: () => {
      for (const s of sockets) s.destroy();
      return closeServer(server);
    },
  };
}

let installs = 0;
function installation() {
  const root = dir(`inst-${++installs}`);
  fs.mkdirSync(path.join(root, 'resources'), { recursive: true });
  fs.copyFileSync(client, path.join(root, `kavrel-client${exe}`));
  fs.chmodSync(path.join(root, `kavrel-client${exe}`), 0o755);
  fs.copyFileSync(dir('keyset.json'), path.join(root, 'kavrel-client.keyset.json'));
  const bin = exitingProgram(path.join(root, 'kavrel'));
  const installed = path.join(root, 'resources', 'app.asar');
  fs.copyFileSync(dir('1.0.0.asar'), installed);
  execFileSync(seal, ['release', '--keyset', dir('keyset.json'), '--asar', installed, '--bin', bin, '--out', path.join(root, 'keys')]);
  execFileSync(seal, ['pending', '--keyset', dir('keyset.json'), '--asar', installed, '--out', path.join(root, 'update')]);
  return { installedArchive: installed, pendingDir: path.join(root, 'update'), clientPath: path.join(root, `kavrel-client${exe}`) };
}

// Runs net-child.js; `env` is added to an environment without any proxy.
function child(config, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(https?_proxy|no_proxy|node_extra_ca_certs)$/i.test(k)));
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [CHILD, JSON.stringify({ module: MODULE, ...config })], { env: { ...clean, ...env } }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${err.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

const archiveRequests = (seen) => seen.filter((r) => r.path.endsWith('.asar'));

test('plain Node: http and https feeds and downloads through the environment\'s proxy, a resume included, with NODE_EXTRA_CA_CERTS', async () => {
  const cases = [
    { name: 'http: through HTTP_PROXY', protocol: 'http:', env: (p) => ({ HTTP_PROXY: p.url }), method: 'GET' },
    { name: 'https: through https_proxy (CONNECT)', protocol: 'https:', env: (p) => ({ https_proxy: p.url }), method: 'CONNECT' },
    { name: 'https: through HTTPS_PROXY, a login in its URL', protocol: 'https:', login: 'ann:s3cr%t', env: (p) => ({ HTTPS_PROXY: p.url.replace('//', '//ann:s3cr%25t@') }), method: 'CONNECT' },
    { name: 'http: through a proxy that wants a login, given', protocol: 'http:', login: 'bob:pw', env: (p) => ({ http_proxy: p.url.replace('//', '//bob:pw@') }), method: 'GET' },
  ];
  for (const c of cases) {
    // The first archive response is cut: the second call resumes it.
    const o = await origin(c.protocol, { cut: 300 * 1024 });
    const p = await proxy({ login: c.login });
    try {
      const inst = installation();
      const env = { NODE_EXTRA_CA_CERTS: dir('ca.pem'), ...c.env(p) };
      const first = await child({ as: 'node', feedUrl: o.url, ...inst, options: { retries: 0 } }, env);
      // A proxy passes the cut on as a reset or as an early end.
      assert.ok(['TOO_SHORT', 'NETWORK'].includes(first.reason), `${c.name}: ${first.message}`);
      const second = await child({ as: 'node', feedUrl: o.url, ...inst }, env);
      assert.equal(second.kind, 'full', `${c.name}: ${second.message}`);
      assert.equal(second.resumedFrom.archive, 300 * 1024, c.name);
      assert.equal(archiveRequests(o.seen).at(-1).headers.range, `bytes=${300 * 1024}-`, c.name);
      // Every request went through the proxy, none around it.
      const via = p.log.filter((r) => r.method === c.method);
      assert.ok(via.length >= 4, `${c.name}: ${JSON.stringify(p.log)}`);
      if (c.method === 'GET') assert.equal(via.length, o.seen.length, c.name);
      else assert.ok(via.every((r) => r.target === new URL(o.url).host), c.name);
      assert.equal(second.requests.length, 0, c.name);
    } finally {
      await p.close();
      await o.close();
    }
  }
});

test('plain Node: NO_PROXY, a proxy that wants a login not given, and a certificate not trusted', async () => {
  const o = await origin('https:');
  const p = await proxy({ login: 'ann:pw' });
  try {
    const inst = installation();
    const host = new URL(o.url).host;
    const cases = [
      { name: 'NO_PROXY names the host', env: { HTTPS_PROXY: p.url, NO_PROXY: 'example.com, 127.0.0.1', NODE_EXTRA_CA_CERTS: dir('ca.pem') }, version: '1.1.0', proxied: 0 },
      { name: 'NO_PROXY with the port', env: { HTTPS_PROXY: p.url, no_proxy: host, NODE_EXTRA_CA_CERTS: dir('ca.pem') }, version: '1.1.0', proxied: 0 },
      { name: 'no login for the proxy', env: { HTTPS_PROXY: p.url, NODE_EXTRA_CA_CERTS: dir('ca.pem') }, reason: 'PROXY_AUTH', proxied: 1 },
      { name: 'a wrong login', env: { HTTPS_PROXY: p.url.replace('//', '//ann:no@'), NODE_EXTRA_CA_CERTS: dir('ca.pem') }, reason: 'PROXY_AUTH', proxied: 1 },
      { name: 'the CA not trusted', env: { HTTPS_PROXY: p.url.replace('//', '//ann:pw@') }, reason: 'SELF_SIGNED_CERT_IN_CHAIN', alt: 'UNABLE_TO_VERIFY_LEAF_SIGNATURE', proxied: 1 },
    ];
    for (const c of cases) {
      const before = p.log.length;
      const r = await child({ as: 'node', feedUrl: o.url, ...inst, download: false }, c.env);
      if (c.version) assert.equal(r.version, c.version, `${c.name}: ${r.message}`);
      else assert.ok([c.reason, c.alt].includes(r.reason), `${c.name}: ${r.reason} ${r.message}`);
      assert.equal(p.log.length - before, c.proxied, c.name);
    }
  } finally {
    await p.close();
    await o.close();
  }
});

test('inside Electron every request goes through net, with its session\'s proxy, logins through onLogin, and a resume', async () => {
  const cases = [
    { name: 'http: feed, no proxy', protocol: 'http:' },
    { name: 'http: feed, a proxy with a login', protocol: 'http:', proxied: true, login: 'ann:pw' },
    { name: 'https: feed, a proxy with a login (CONNECT)', protocol: 'https:', proxied: true, login: 'ann:pw' },
  ];
  for (const c of cases) {
    const o = await origin(c.protocol, { cut: 200 * 1024 });
    const p = await proxy({ login: c.login });
    // Node's own stack would go through this proxy: nothing may reach it.
    const bystander = await proxy();
    try {
      const inst = installation();
      const [user, pass] = (c.login || ':').split(':');
      const config = { as: 'electron', feedUrl: o.url, ...inst, proxyRules: c.proxied ? p.url : '', login: c.login ? { username: user, password: pass } : null };
      // The stand-in's https trusts the test CA as Chromium trusts the OS's.
      const env = { HTTP_PROXY: bystander.url, HTTPS_PROXY: bystander.url, NODE_EXTRA_CA_CERTS: dir('ca.pem') };
      const first = await child({ ...config, options: { retries: 0 } }, env);
      assert.ok(['TOO_SHORT', 'NETWORK'].includes(first.reason), `${c.name}: ${first.message}`);
      const second = await child(config, env);
      assert.equal(second.kind, 'full', `${c.name}: ${second.message}`);
      assert.equal(second.resumedFrom.archive, 200 * 1024, c.name);
      assert.equal(archiveRequests(o.seen).at(-1).headers.range, `bytes=${200 * 1024}-`, c.name);
      // Every request the origin saw was one the stand-in made (which asks
      // a proxy twice when it wants a login).
      const made = first.requests.length + second.requests.length;
      if (c.login) assert.ok(made > o.seen.length, c.name);
      else assert.equal(made, o.seen.length, c.name);
      assert.equal(bystander.log.length, 0, c.name);
      if (c.proxied) assert.ok(p.log.some((r) => r.login) && p.log.some((r) => !r.login), `${c.name}: asked for a login, then given it`);
      if (c.login) {
        const refused = await child({ ...config, login: null, download: false }, env);
        assert.equal(refused.reason, 'PROXY_AUTH', `${c.name}, no onLogin: ${refused.message}`);
      }
    } finally {
      await bystander.close();
      await p.close();
      await o.close();
    }
  }
});

test('the net stand-in catches a module that goes around it: with the process not Electron\'s main one, nothing goes through it', async () => {
  const o = await origin('http:');
  try {
    const inst = installation();
    const through = await child({ as: 'electron', feedUrl: o.url, ...inst });
    const seen = o.seen.length;
    const around = await child({ as: 'bypassed', feedUrl: o.url, ...installation() });
    assert.equal(through.kind, 'full', through.message);
    assert.equal(through.requests.length, seen);
    assert.equal(around.kind, 'full', around.message);
    assert.ok(o.seen.length > seen);
    assert.equal(around.requests.length, 0);
  } finally {
    await o.close();
  }
});

test('the app\'s headers reach its origin and no other after a redirect, on both paths; no redirect from https: to http:', async () => {
  const other = await origin('http:');
  const plain = await origin('http:');
  const o = await origin('http:', {
    hook: (req, res, p) => {
      if (req.headers.authorization !== 'Bearer t0ken') return res.writeHead(401).end(), true;
      if (p.endsWith('.asar')) return res.writeHead(302, { location: `${other.url}${p.slice(1)}` }).end(), true;
      return false;
    },
  });
  const secure = await origin('https:', { hook: (req, res, p) => res.writeHead(301, { location: `${plain.url}${p.slice(1)}` }).end() || true });
  try {
    for (const as of ['node', 'electron']) {
      const before = other.seen.length;
      const r = await child({ as, feedUrl: o.url, ...installation(), options: { headers: { Authorization: 'Bearer t0ken' } } });
      assert.equal(r.kind, 'full', `${as}: ${r.message}`);
      const redirected = other.seen.slice(before);
      assert.ok(redirected.length >= 1, as);
      assert.ok(redirected.every((s) => s.headers.authorization === undefined), `${as}: Authorization sent on to another origin`);
      const none = await child({ as, feedUrl: o.url, ...installation(), download: false });
      assert.equal(none.reason, 'HTTP_STATUS', as);
      const down = await child({ as, feedUrl: secure.url, ...installation(), download: false }, { NODE_EXTRA_CA_CERTS: dir('ca.pem') });
      assert.equal(down.reason, 'BAD_URL', `${as}: ${down.message}`);
    }
    assert.equal(plain.seen.length, 0);
  } finally {
    for (const s of [o, other, plain, secure]) await s.close();
  }
});

test('inside Electron: a cancelled download keeps its bytes and the next one resumes with progress', async () => {
  const o = await origin('http:');
  try {
    const inst = installation();
    const cancelled = await child({ as: 'electron', feedUrl: o.url, ...inst, cancelAtProgress: true });
    assert.equal(cancelled.reason, 'AbortError', cancelled.message);
    const kept = fs.readdirSync(inst.pendingDir).filter((f) => f.endsWith('.part')).map((f) => fs.statSync(path.join(inst.pendingDir, f)).size);
    assert.equal(kept.length, 1);
    assert.ok(kept[0] > 0);
    const resumed = await child({ as: 'electron', feedUrl: o.url, ...inst });
    assert.equal(resumed.kind, 'full', resumed.message);
    assert.equal(resumed.resumedFrom.archive, kept[0]);
    assert.ok(resumed.progress >= 1);
  } finally {
    await o.close();
  }
});

test('inside Electron: a server that goes quiet, one that trickles, one that is not there', async () => {
  const quiet = await origin('http:', { hook: (req, res, p) => p.endsWith('.asar') && (res.writeHead(200, { 'content-length': fs.statSync(dir('feed', p)).size }), res.write('x'), true) });
  const gone = await origin('http:');
  const goneUrl = gone.url;
  await gone.close();
  try {
    const cases = [
      { name: 'quiet', feedUrl: quiet.url, options: { idleTimeoutMs: 300, retries: 0 }, reason: 'IDLE_TIMEOUT' },
      { name: 'trickle', feedUrl: quiet.url, options: { idleTimeoutMs: 5000, minBytesPerSecond: 10 ** 6, graceMs: 200, retries: 0 }, reason: 'TOO_SLOW' },
      { name: 'refused', feedUrl: goneUrl, options: {}, reason: 'NETWORK' },
    ];
    for (const c of cases) {
      const r = await child({ as: 'electron', feedUrl: c.feedUrl, ...installation(), options: c.options });
      assert.equal(r.reason, c.reason, `${c.name}: ${r.message}`);
      assert.ok(r.requests.length >= 1, c.name);
    }
  } finally {
    await quiet.close();
  }
});

test('headers, session and onLogin are checked before a request', async () => {
  const { checkForUpdate, downloadUpdate } = require('..');
  const update = { archive: { url: 'http://127.0.0.1:1/a', size: 1, sha256: 'a'.repeat(64) }, patch: null, manifest: new Uint8Array(1) };
  const cases = [
    [{ headers: 'Bearer x' }, /headers must be an object/],
    [{ headers: { 'Bad Name': 'x' } }, /is not a header name/],
    [{ headers: { Range: 'bytes=0-' } }, /set by the module/],
    [{ headers: { 'proxy-authorization': 'Basic x' } }, /set by the module/],
    [{ headers: { Authorization: 'a\r\nHost: b' } }, /without line breaks/],
    [{ headers: { Authorization: 1 } }, /must be a string/],
    [{ session: null }, /session must be/],
    [{ onLogin: {} }, /onLogin must be a function/],
  ];
  for (const [options, message] of cases) {
    await assert.rejects(checkForUpdate({ feedUrl: 'http://127.0.0.1:1/', installedArchive: dir('1.0.0.asar'), ...options }), message);
    await assert.rejects(downloadUpdate(update, { pendingDir: dir('never'), ...options }), message);
  }
  assert.equal(fs.existsSync(dir('never')), false);
});
