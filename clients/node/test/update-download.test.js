'use strict';
// checkForUpdate and downloadUpdate against a real HTTP server (Node's http,
// started here) serving a folder that kavrel-seal publish made, and the
// native kavrel-client launching what they staged. Needs KAVREL_CLIENT and
// KAVREL_SEAL (see scripts/test-node.sh).
const { test, before, after } = require('node:test');
const sign = require('./fixtures/release-sign');
const assert = require('node:assert/strict');
const { execFile, execFileSync, spawn, spawnSync } = require('node:child_process');
const { createHash, randomBytes } = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const asar = require('@electron/asar');
const { exe, exitingProgram } = require('./fixtures/programs.js');
const { checkForUpdate, downloadUpdate } = require('..');

let scratch;
let client;
let seal;
const dir = (...p) => path.join(scratch, ...p);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const archives = {}; // version -> path

function tool(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} must name the built program (see scripts/test-node.sh)`);
  return path.resolve(file);
}

// 2 MiB of data shared by every version, so that a patch is small and the
// whole archive is not.
async function pack(version, data) {
  const src = dir('src', version);
  fs.mkdirSync(src, { recursive: true });
  fs.writeFileSync(path.join(src, 'package.json'), JSON.stringify({ name: 'kavrel', version }));
  fs.writeFileSync(path.join(src, 'main.js'), `// ${version}\n`.repeat(5000));
  fs.writeFileSync(path.join(src, 'data.bin'), data);
  archives[version] = dir('built', `${version}.asar`);
  fs.mkdirSync(dir('built'), { recursive: true });
  await asar.createPackage(src, archives[version]);
}

function publish(feedDir, version, from, channel = 'latest') {
  const args = ['publish', '--keyset', dir('keyset.json'), '--asar', archives[version], '--channel', channel, '--out', feedDir, '--unsigned'];
  for (const f of from) args.push('--from', archives[f]);
  return execFileSync(seal, args, { encoding: 'utf8' });
}

before(async () => {
  client = tool('KAVREL_CLIENT');
  seal = tool('KAVREL_SEAL');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-download-'));
  execFileSync(seal, ['keygen', '--out', dir('keyset.json')]);
  const data = randomBytes(2 * 1024 * 1024);
  for (const version of ['0.9.0', '1.0.0', '1.1.0']) await pack(version, data);
  publish(dir('feed'), '1.0.0', []);
  publish(dir('feed'), '1.1.0', ['1.0.0']);
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const feedOf = (feedDir = dir('feed'), channel = 'latest') => JSON.parse(fs.readFileSync(path.join(feedDir, `${channel}.json`)));

// A static server for `root` with byte ranges ("bytes=N-"). `handler(req,
// res, file)` may answer a request itself (true) to play a broken or
// hostile server. `sent` counts the body bytes written for each path.
async function serve(root, handler) {
  const sent = {};
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const u = new URL(req.url, 'http://x');
    const file = path.join(root, decodeURIComponent(u.pathname));
    requests.push({ path: u.pathname, range: req.headers.range });
    const write = res.write.bind(res);
    const end = res.end.bind(res);
    const count = (chunk) => {
      if (chunk && typeof chunk !== 'function') sent[u.pathname] = (sent[u.pathname] || 0) + Buffer.byteLength(chunk);
    };
    res.write = (chunk, ...rest) => (count(chunk), write(chunk, ...rest));
    res.end = (chunk, ...rest) => (count(chunk), end(chunk, ...rest));
    if (handler && (await handler(req, res, file, u))) return;
    send(req, res, file);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    url,
    sent,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// The file, from the asked offset; `cutAfter` bytes of the body and then the
// connection is closed.
function send(req, res, file, { cutAfter, ignoreRange } = {}) {
  if (!fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  const bytes = fs.readFileSync(file);
  const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
  const start = m && !ignoreRange ? Number(m[1]) : 0;
  const body = bytes.subarray(start);
  const headers = { 'content-length': body.length };
  if (m && !ignoreRange) headers['content-range'] = `bytes ${start}-${bytes.length - 1}/${bytes.length}`;
  res.writeHead(m && !ignoreRange ? 206 : 200, headers);
  if (cutAfter === undefined) {
    res.end(body);
    return;
  }
  // Every byte written reaches the client, then the connection ends.
  res.write(body.subarray(0, cutAfter), () => res.socket.end());
}

// An installation of `version`, as in stage-update.test.js: its update
// folder holds the pair it was installed from.
let installs = 0;
function installation(version = '1.0.0') {
  const root = dir(`inst-${++installs}`);
  fs.mkdirSync(path.join(root, 'resources'), { recursive: true });
  fs.mkdirSync(path.join(root, 'tmp'));
  fs.copyFileSync(client, path.join(root, `kavrel-client${exe}`));
  fs.chmodSync(path.join(root, `kavrel-client${exe}`), 0o755);
  fs.copyFileSync(dir('keyset.json'), path.join(root, 'kavrel-client.keyset.json'));
  const kavrel = exitingProgram(path.join(root, 'kavrel'));
  const installed = path.join(root, 'resources', 'app.asar');
  fs.copyFileSync(archives[version], installed);
  execFileSync(seal, ['release', '--keyset', dir('keyset.json'), '--asar', installed,
    '--bin', kavrel, '--out', path.join(root, 'keys')]);
  execFileSync(seal, ['pending', '--keyset', dir('keyset.json'), '--asar', installed, '--out', path.join(root, 'update')]);
  return { root, installed, update: path.join(root, 'update'), clientPath: path.join(root, `kavrel-client${exe}`) };
}

// A user's launch from the installation folder; the version it leaves installed.
function launch(inst) {
  const tmp = path.join(inst.root, 'tmp');
  const run = spawnSync(`./kavrel-client${exe}`,
    ['-method', 'verify-kavrel', '-key', 'keys', '-asar', 'resources/app.asar', '-bin', `kavrel${exe}`, '-next', 'update'],
    { cwd: inst.root, env: { ...process.env, TMPDIR: tmp, TMP: tmp, TEMP: tmp }, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `launch: ${run.stderr}`);
  const got = sha256(fs.readFileSync(inst.installed));
  return Object.keys(archives).find((v) => sha256(fs.readFileSync(archives[v])) === got);
}

const check = (inst, feedUrl, extra = {}) => checkForUpdate({ feedUrl, channel: 'latest', installedArchive: inst.installed, ...extra });
const download = (update, inst, extra = {}) =>
  downloadUpdate(update, { pendingDir: inst.update, installedArchive: inst.installed, clientPath: inst.clientPath, ...extra });

test('a patch or the whole archive is found, downloaded with progress, staged, and the next launch installs it', async () => {
  const srv = await serve(dir('feed'));
  try {
    const release = feedOf().releases[0];
    // 1.0.0 has a patch made from its bytes; 0.9.0 has none.
    for (const [installedVersion, kind, bytes] of [
      ['1.0.0', 'patch', release.patches[0].size],
      ['0.9.0', 'full', release.archive.size],
    ]) {
      const inst = installation(installedVersion);
      const update = await check(inst, srv.url);
      assert.equal(update.version, '1.1.0');
      assert.equal(update.installedVersion, installedVersion);
      assert.equal(update.kind, kind);
      assert.equal(update.bytes, bytes);
      assert.ok(update.manifest.equals(fs.readFileSync(dir('feed', release.manifest.path))));
      const before = { ...srv.sent };
      const progress = [];
      const result = await download(update, inst, { onProgress: (p) => progress.push(p) });
      assert.equal(result.version, '1.1.0', kind);
      assert.equal(result.kind, kind);
      assert.equal(result.fallback, null);
      assert.equal(result.downloadedBytes, bytes);
      const file = kind === 'patch' ? release.patches[0].path : release.archive.path;
      assert.equal(srv.sent[`/${file}`] - (before[`/${file}`] || 0), bytes, `${kind}: bytes over the wire`);
      // Progress: the bytes only grow, the last report is the whole file.
      assert.ok(progress.length >= 1);
      for (let i = 1; i < progress.length; i++) assert.ok(progress[i].bytes >= progress[i - 1].bytes);
      assert.deepEqual({ ...progress.at(-1), bytesPerSecond: 0 }, { file: kind === 'patch' ? 'patch' : 'archive', bytes, total: bytes, bytesPerSecond: 0 });
      assert.ok(progress.at(-1).bytesPerSecond > 0);
      assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key'], 'no download left behind');
      assert.equal(launch(inst), '1.1.0', kind);
      // Up to date now.
      assert.equal(await check(inst, srv.url), null);
    }
  } finally {
    await srv.close();
  }
});

test('a file: feed, channels, and a feed with nothing newer', async () => {
  const feedDir = dir('feed-channels');
  publish(feedDir, '1.0.0', []);
  publish(feedDir, '1.0.0', [], 'beta');
  publish(feedDir, '1.1.0', ['1.0.0'], 'beta');
  const inst = installation('1.0.0');
  const url = pathToFileURL(feedDir).href; // no trailing slash: still a folder
  assert.equal(await check(inst, url), null, 'latest has nothing newer');
  const update = await check(inst, url, { channel: 'beta' });
  assert.equal(update.kind, 'patch');
  const result = await download(update, inst);
  assert.equal(result.version, '1.1.0');
  assert.equal(launch(inst), '1.1.0');
});

// A feed folder like dir('feed') whose latest.json `edit` may change, and
// whose files `files` may replace.
function variant(name, edit, files = {}) {
  const feedDir = dir(`feed-${name}`);
  fs.cpSync(dir('feed'), feedDir, { recursive: true });
  const feed = feedOf(feedDir);
  for (const [rel, bytes] of Object.entries(files)) fs.writeFileSync(path.join(feedDir, rel), bytes);
  if (edit) edit(feed, feedDir);
  fs.writeFileSync(path.join(feedDir, 'latest.json'), JSON.stringify(feed));
  return feedDir;
}

test('a patch that is missing, damaged or does not apply falls back to the whole archive once, and says so', async () => {
  const release = feedOf().releases[0];
  // A bsdiff header naming the archive's size, then no patch at all.
  const garbage = Buffer.alloc(64, 'x');
  garbage.write('BSDIFF40');
  garbage.writeBigUInt64LE(0n, 8);
  garbage.writeBigUInt64LE(0n, 16);
  garbage.writeBigUInt64LE(BigInt(release.archive.size), 24);
  const cases = [
    { name: 'missing', feedDir: variant('nopatch', (f, d) => fs.rmSync(path.join(d, release.patches[0].path))), reason: 'HTTP_STATUS', message: /HTTP 404$/ },
    { name: 'damaged', feedDir: variant('badpatch', null, { [release.patches[0].path]: Buffer.alloc(release.patches[0].size, 1) }), reason: 'DIGEST_MISMATCH', message: /the download's SHA-256 is [0-9a-f]{64}, not the/ },
    {
      name: 'does not apply',
      feedDir: variant('garbage', (f) => Object.assign(f.releases[0].patches[0], { size: garbage.length, sha256: sha256(garbage) }), { [release.patches[0].path]: garbage }),
      reason: 'PATCH_FAILED',
      message: /^the patch .* does not apply to .*app\.asar: /,
    },
  ];
  for (const c of cases) {
    const srv = await serve(c.feedDir);
    try {
      const inst = installation('1.0.0');
      const update = await check(inst, srv.url);
      assert.equal(update.kind, 'patch', c.name);
      const events = [];
      const result = await download(update, inst, { onProgress: (p) => events.push(p) });
      assert.equal(result.kind, 'full', c.name);
      assert.equal(result.fallback.reason, c.reason, c.name);
      assert.match(result.fallback.message, c.message, c.name);
      assert.ok(events.some((e) => e.fallback && e.fallback.reason === c.reason), `${c.name}: the progress says so`);
      assert.equal(srv.sent[`/${release.archive.path}`], release.archive.size, c.name);
      assert.equal(launch(inst), '1.1.0', c.name);
    } finally {
      await srv.close();
    }
  }
  // Once: when the whole archive fails too, the error says both.
  const feedDir = variant('both', (f, d) => {
    fs.rmSync(path.join(d, release.patches[0].path));
    fs.rmSync(path.join(d, release.archive.path));
  });
  const srv = await serve(feedDir);
  try {
    const inst = installation('1.0.0');
    await assert.rejects(download(await check(inst, srv.url), inst), (err) => {
      assert.equal(err.reason, 'HTTP_STATUS');
      assert.equal(err.fallback.reason, 'HTTP_STATUS');
      return true;
    });
    assert.equal(srv.requests.filter((r) => r.path.endsWith('.patch')).length, 1);
    assert.equal(srv.requests.filter((r) => r.path.endsWith('app.asar')).length, 1);
    assert.equal(launch(inst), '1.0.0');
  } finally {
    await srv.close();
  }
});

// Node's http client drops body bytes it had buffered but not yet handed on
// when a connection ends early, so a few bytes may come twice; every byte on
// disk is kept, and the resumed request starts right after them.
test('a connection cut at several points is resumed from where it stopped, with the bytes fetched twice counted', async () => {
  const release = feedOf().releases[0];
  const size = release.archive.size;
  for (const cutAt of [1, 65536, Math.floor(size / 2), size - 1]) {
    for (const across of [false, true]) {
      const what = `cut at ${cutAt}${across ? ', resumed by a second call' : ''}`;
      let cut = false;
      const srv = await serve(dir('feed'), (req, res, file, u) => {
        if (cut || !u.pathname.endsWith('app.asar')) return false;
        cut = true;
        send(req, res, file, { cutAfter: cutAt });
        return true;
      });
      try {
        const inst = installation('0.9.0');
        const update = await check(inst, srv.url);
        let result;
        let received = 0;
        if (across) {
          await assert.rejects(download(update, inst, { retries: 0 }), (err) => {
            assert.ok(['ECONNRESET', 'KAVREL_UPDATE_FAILED'].includes(err.code), `${what}: ${err.code} ${err.message}`);
            received = err.fetchedBytes;
            return true;
          });
          const part = fs.readdirSync(inst.update).filter((n) => n.endsWith('.part'));
          assert.equal(part.length, 1, `${what}: the part is kept`);
          assert.equal(fs.statSync(path.join(inst.update, part[0])).size, received, `${what}: every byte counted is on disk`);
          result = await download(update, inst);
          assert.equal(result.resumedFrom.archive, received, what);
        } else {
          result = await download(update, inst);
          assert.equal(result.retries.length, 1, what);
        }
        assert.equal(received + result.downloadedBytes, size, `${what}: bytes received`);
        const ranges = srv.requests.filter((r) => r.path.endsWith('app.asar')).map((r) => r.range);
        assert.equal(ranges.length, 2, what);
        const resumedAt = ranges[1] === undefined ? 0 : Number(/^bytes=(\d+)-$/.exec(ranges[1])[1]);
        const twice = srv.sent[`/${release.archive.path}`] - size;
        assert.equal(twice, cutAt - resumedAt, what);
        assert.ok(twice <= 256 * 1024, `${what}: ${twice} bytes fetched twice`);
        console.log(`${what}: ${twice} bytes fetched twice`);
        assert.equal(launch(inst), '1.1.0', what);
      } finally {
        await srv.close();
      }
    }
  }
});

test('a server that ignores the range is read again from the start, and the result says so; a wrong range is refused', async () => {
  const release = feedOf().releases[0];
  for (const mode of ['ignores', 'ignores, resumed by a second call', 'wrong']) {
    let first = true;
    const srv = await serve(dir('feed'), (req, res, file, u) => {
      if (!u.pathname.endsWith('app.asar')) return false;
      if (first) {
        first = false;
        send(req, res, file, { cutAfter: 1000 });
      } else if (mode.startsWith('ignores')) {
        send(req, res, file, { ignoreRange: true });
      } else {
        // Another range than the one asked for (none: from 0).
        const asked = Number((/^bytes=(\d+)-$/.exec(req.headers.range || '') || [0, 0])[1]);
        const at = asked > 0 ? asked - 1 : 1;
        const bytes = fs.readFileSync(file).subarray(at);
        res.writeHead(206, { 'content-length': bytes.length, 'content-range': `bytes ${at}-${at + bytes.length - 1}/${at + bytes.length}` }).end(bytes);
      }
      return true;
    });
    try {
      const inst = installation('0.9.0');
      const update = await check(inst, srv.url);
      if (mode.startsWith('ignores')) {
        let kept = 0;
        if (mode !== 'ignores') {
          await assert.rejects(download(update, inst, { retries: 0 }), (err) => ['NETWORK', 'TOO_SHORT'].includes(err.reason));
          const part = fs.readdirSync(inst.update).find((n) => n.endsWith('.part'));
          kept = fs.statSync(path.join(inst.update, part)).size;
          assert.ok(kept > 0, mode);
        }
        const result = await download(update, inst, { retryDelayMs: 10 });
        assert.equal(result.version, '1.1.0');
        assert.equal(srv.sent[`/${release.archive.path}`], release.archive.size + 1000);
        // What happened: nothing kept from before, the bytes on disk thrown away.
        assert.equal(result.resumedFrom.archive, 0, mode);
        assert.equal(result.restarted.length, 1, mode);
        assert.equal(result.restarted[0].file, 'archive');
        if (kept > 0) assert.equal(result.restarted[0].discardedBytes, kept, mode);
        assert.match(result.restarted[0].message, /the server sent the whole file \(HTTP 200\) where bytes \d+-\d+ were asked for; the \d+ bytes on disk were discarded$/);
      } else {
        await assert.rejects(download(update, inst), { reason: 'BAD_RANGE', message: /asked for bytes (\d+)-\d+ of \d+, got the range \d+-/ });
        assert.equal(launch(inst), '0.9.0');
      }
    } finally {
      await srv.close();
    }
  }
});

test('hostile or broken servers get clear errors, and nothing is staged', async () => {
  const release = feedOf().releases[0];
  const archivePath = `/${release.archive.path}`;
  const bigFeed = Buffer.alloc(5 * 1024 * 1024, 0x20);
  const outside = (p) => variant(`outside-${sha256(p).slice(0, 8)}`, (f) => { f.releases[0].archive.path = p; });
  const cases = [
    {
      name: 'body longer than the feed says (Content-Length)',
      handler: (req, res, file, u) => u.pathname === archivePath && (res.writeHead(200, { 'content-length': release.archive.size + 10 }).end(Buffer.concat([fs.readFileSync(file), Buffer.alloc(10)])), true),
      reason: 'TOO_LONG',
      message: /sends \d+ bytes where \d+ remain/,
    },
    {
      name: 'body longer than the feed says (no length): reading stops at the size',
      handler: (req, res, file, u) => {
        if (u.pathname !== archivePath) return false;
        res.writeHead(200);
        res.write(fs.readFileSync(file));
        // Far more than the size; the client stops reading.
        const junk = Buffer.alloc(1024 * 1024);
        let n = 0;
        const more = () => { while (n++ < 512 && res.write(junk)); if (n < 512) res.once('drain', more); else res.end(); };
        more();
        res.on('error', () => {});
        return true;
      },
      reason: 'TOO_LONG',
      message: /sends more than the \d+ bytes the feed gives/,
    },
    {
      name: 'body shorter than the feed says',
      handler: (req, res, file, u) => u.pathname === archivePath && (res.writeHead(200, { 'content-length': 100 }).end(fs.readFileSync(file).subarray(0, 100)), true),
      reason: 'TOO_SHORT',
      message: /sends 100 bytes where \d+ remain/,
    },
    {
      name: 'wrong digest',
      handler: (req, res, file, u) => {
        if (u.pathname !== archivePath) return false;
        const bytes = fs.readFileSync(file);
        bytes[bytes.length - 1] ^= 1;
        res.writeHead(200, { 'content-length': bytes.length }).end(bytes);
        return true;
      },
      reason: 'DIGEST_MISMATCH',
      message: /the download's SHA-256 is [0-9a-f]{64}, not the [0-9a-f]{64} the feed gives/,
    },
    {
      name: 'redirect loop',
      handler: (req, res, file, u) => u.pathname === archivePath && (res.writeHead(302, { location: req.url }).end(), true),
      reason: 'REDIRECT_LOOP',
      message: /more than 5 redirects/,
    },
    {
      name: 'a server that stalls',
      handler: (req, res, file, u) => u.pathname === archivePath && (res.writeHead(200, { 'content-length': release.archive.size }), res.write(Buffer.alloc(10)), true),
      options: { idleTimeoutMs: 300, retries: 1 },
      reason: 'IDLE_TIMEOUT',
      message: /no data for 300 ms/,
    },
    { name: 'feed not JSON', feed: true, handler: (req, res, file, u) => u.pathname === '/latest.json' && (res.end('<html>'), true), reason: 'FEED_INVALID', message: /latest\.json is not a valid feed: not JSON/ },
    { name: 'feed of another format', feed: true, handler: (req, res, file, u) => u.pathname === '/latest.json' && (res.end('{"kavrelFeed": 3}'), true), reason: 'FEED_FORMAT', message: /has format 3; this module reads formats 1 and 2/ },
    {
      name: 'huge feed, declared',
      feed: true,
      handler: (req, res, file, u) => u.pathname === '/latest.json' && (res.writeHead(200, { 'content-length': bigFeed.length }).end(bigFeed), true),
      reason: 'FEED_TOO_LARGE',
      message: /larger than 4194304 bytes/,
    },
    {
      name: 'huge feed, undeclared',
      feed: true,
      handler: (req, res, file, u) => u.pathname === '/latest.json' && (res.writeHead(200), res.end(bigFeed), true),
      reason: 'FEED_TOO_LARGE',
      message: /larger than 4194304 bytes/,
    },
    ...['http://127.0.0.2:1/app.asar', '../outside/app.asar', '/releases/1.1.0/app.asar', '//evil.example/app.asar', 'file:///etc/passwd', 'releases/../../x'].map((p) => ({
      name: `an entry outside the feed: ${p}`,
      feed: true,
      feedDir: outside(p),
      reason: 'OUTSIDE_FEED',
      message: /names .* for release 1\.1\.0's archive, outside its folder/,
    })),
  ];
  for (const c of cases) {
    // Served below a folder, so that "/releases/..." leaves it.
    const srv = await serve(path.dirname(c.feedDir || dir('feed')), (req, res, file, u) => {
      const sub = `/${path.basename(c.feedDir || dir('feed'))}`;
      if (!u.pathname.startsWith(`${sub}/`)) return false;
      const inner = new URL(u.pathname.slice(sub.length), 'http://x');
      if (c.handler && c.handler(req, res, path.join(c.feedDir || dir('feed'), inner.pathname), inner)) return true;
      send(req, res, path.join(c.feedDir || dir('feed'), decodeURIComponent(inner.pathname)));
      return true;
    });
    try {
      const inst = installation('0.9.0');
      const feedUrl = `${srv.url}${path.basename(c.feedDir || dir('feed'))}/`;
      const attempt = async () => download(await check(inst, feedUrl), inst, c.options);
      await assert.rejects(attempt(), (err) => {
        assert.equal(err.code, 'KAVREL_UPDATE_FAILED', `${c.name}: ${err.stack}`);
        assert.equal(err.reason, c.reason, `${c.name}: ${err.message}`);
        assert.match(err.message, c.message, c.name);
        return true;
      });
      assert.deepEqual(fs.readdirSync(inst.update).filter((n) => !n.endsWith('.part')).sort(), ['app.asar', 'asar.key'], c.name);
      assert.equal(launch(inst), '0.9.0', c.name);
    } finally {
      await srv.close();
    }
  }
});

test('cancelled through its AbortSignal, a download keeps what it has and the next one resumes', async () => {
  const release = feedOf().releases[0];
  // Slow: 64 KiB every 20 ms.
  const srv = await serve(dir('feed'), (req, res, file, u) => {
    if (!u.pathname.endsWith('app.asar')) return false;
    const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    const bytes = fs.readFileSync(file);
    const start = m ? Number(m[1]) : 0;
    res.writeHead(m ? 206 : 200, { 'content-length': bytes.length - start, ...(m ? { 'content-range': `bytes ${start}-${bytes.length - 1}/${bytes.length}` } : {}) });
    let at = start;
    const timer = setInterval(() => {
      if (at >= bytes.length || res.destroyed) { clearInterval(timer); res.end(); return; }
      res.write(bytes.subarray(at, at + 65536));
      at += 65536;
    }, 20);
    res.on('close', () => clearInterval(timer));
    return true;
  });
  try {
    const inst = installation('0.9.0');
    const update = await check(inst, srv.url);
    const controller = new AbortController();
    await assert.rejects(
      download(update, inst, { signal: controller.signal, onProgress: (p) => p.bytes >= 200000 && controller.abort() }),
      (err) => err.name === 'AbortError' && err.code === 'ABORT_ERR'
    );
    const part = fs.readdirSync(inst.update).find((n) => n.endsWith('.part'));
    const kept = fs.statSync(path.join(inst.update, part)).size;
    assert.ok(kept >= 200000 && kept < release.archive.size, `kept ${kept}`);
    // Cancelled before it starts: nothing happens.
    await assert.rejects(download(update, inst, { signal: AbortSignal.abort() }), { name: 'AbortError' });
    const result = await download(update, inst);
    assert.equal(result.resumedFrom.archive, kept);
    assert.equal(launch(inst), '1.1.0');
  } finally {
    await srv.close();
  }
});

// The arguments of fixtures/download-child.js: check the feed, then download.
function childArgs(srv, inst) {
  return JSON.stringify({
    check: { feedUrl: srv.url, installedArchive: inst.installed },
    download: { pendingDir: inst.update, installedArchive: inst.installed, clientPath: inst.clientPath },
  });
}

test('two downloads into one folder at once, from two processes: one proceeds, the other is told', async () => {
  // The first download is held part way until the second has been told.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const srv = await serve(dir('feed'), (req, res, file, u) => {
    if (!u.pathname.endsWith('app.asar')) return false;
    const bytes = fs.readFileSync(file);
    res.writeHead(200, { 'content-length': bytes.length });
    res.write(bytes.subarray(0, 262144));
    held.then(() => res.end(bytes.subarray(262144)));
    return true;
  });
  try {
    const inst = installation('0.9.0');
    const args = childArgs(srv, inst);
    const child = path.join(__dirname, 'fixtures', 'download-child.js');
    const run = () => {
      const p = spawn(process.execPath, [child, args], { stdio: ['ignore', 'pipe', 'pipe'] });
      const out = { stdout: '', stderr: '' };
      p.stdout.on('data', (d) => { out.stdout += d; });
      p.stderr.on('data', (d) => { out.stderr += d; });
      out.ready = new Promise((resolve) => p.stderr.on('data', () => out.stderr.includes('ready') && resolve()));
      out.exit = new Promise((resolve) => p.on('close', (code) => resolve(code)));
      return out;
    };
    const first = run();
    await first.ready;
    const second = run();
    const secondExit = await second.exit;
    release();
    assert.equal(secondExit, 1);
    assert.match(second.stderr, /^KAVREL_UPDATE_FAILED \(BUSY\): another download into .* is under way/m);
    assert.equal(await first.exit, 0, first.stderr);
    assert.equal(JSON.parse(first.stdout).result.version, '1.1.0');
    // The holder has ended: the folder is free again, and the pair is whole.
    assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key']);
    assert.equal(launch(inst), '1.1.0');
  } finally {
    await srv.close();
  }
});

test('a holder killed mid-download leaves the folder free; the next download resumes', async () => {
  const srv = await serve(dir('feed'), (req, res, file, u) => {
    if (!u.pathname.endsWith('app.asar') || req.headers.range) return false;
    const bytes = fs.readFileSync(file);
    res.writeHead(200, { 'content-length': bytes.length });
    res.write(bytes.subarray(0, 300000)); // and then nothing
    return true;
  });
  try {
    const inst = installation('0.9.0');
    const args = childArgs(srv, inst);
    const p = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'download-child.js'), args], { stdio: ['ignore', 'ignore', 'pipe'] });
    await new Promise((resolve) => p.stderr.on('data', (d) => String(d).includes('ready') && resolve()));
    // Until all 300000 bytes are on disk.
    const part = () => fs.readdirSync(inst.update).find((n) => n.endsWith('.part'));
    for (let i = 0; i < 500 && !(part() && fs.statSync(path.join(inst.update, part())).size === 300000); i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    p.kill('SIGKILL');
    await new Promise((resolve) => p.on('close', resolve));
    const result = await download(await check(inst, srv.url), inst);
    assert.equal(result.resumedFrom.archive, 300000);
    // The dead holder's lock went with it: nothing of it is left either.
    assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key']);
    assert.equal(launch(inst), '1.1.0');
  } finally {
    await srv.close();
  }
});

// Inside Electron, fs takes app.asar for a folder (test/fixtures/asar-fs.js):
// the installed archive's digest and version must be read through original-fs.
test('inside Electron, the installed archive is read as a file, and the update is staged', async () => {
  const srv = await serve(dir('feed'));
  try {
    const inst = installation('1.0.0');
    // Not spawnSync: this process serves the feed meanwhile.
    const run = await new Promise((resolve) => {
      execFile(process.execPath,
        ['-r', path.join(__dirname, 'fixtures', 'electron-fs-preload.js'), path.join(__dirname, 'fixtures', 'download-child.js'),
          childArgs(srv, inst)],
        { encoding: 'utf8', timeout: 60000 }, (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr }));
    });
    assert.equal(run.status, 0, run.stderr);
    const out = JSON.parse(run.stdout);
    assert.equal(out.kind, 'patch');
    assert.equal(out.result.version, '1.1.0');
    assert.equal(launch(inst), '1.1.0');
  } finally {
    await srv.close();
  }
});

test('options are checked before anything is fetched or written', async () => {
  const inst = installation('1.0.0');
  const srv = await serve(dir('feed'));
  try {
    const update = await check(inst, srv.url);
    const pendingDir = dir('never-made');
    const checks = [
      [{ feedUrl: 'not a url', installedArchive: inst.installed }, TypeError, /feedUrl must be an absolute/],
      [{ feedUrl: 'ftp://x/', installedArchive: inst.installed }, TypeError, /feedUrl must be an http:, https: or file: URL/],
      [{ feedUrl: srv.url, channel: '../x', installedArchive: inst.installed }, TypeError, /channel must be a plain name/],
      [{ feedUrl: srv.url }, TypeError, /installedArchive must be a string/],
      [{ feedUrl: srv.url, installedArchive: inst.installed, idleTimeoutMs: 0 }, RangeError, /idleTimeoutMs/],
      [{ feedUrl: srv.url, installedArchive: inst.installed, minBytesPerSecond: '1' }, TypeError, /minBytesPerSecond must be a number/],
      [{ feedUrl: srv.url, installedArchive: inst.installed, graceMs: -1 }, RangeError, /graceMs/],
    ];
    for (const [options, type, message] of checks) {
      await assert.rejects(checkForUpdate(options), (err) => err instanceof type && message.test(err.message));
    }
    const downloads = [
      [null, { pendingDir }, TypeError, /update must be/],
      [{ ...update, archive: { ...update.archive, sha256: 'x' } }, { pendingDir }, TypeError, /update\.archive must be/],
      [update, { pendingDir: '' }, TypeError, /pendingDir must be/],
      [update, { pendingDir, onProgress: 1 }, TypeError, /onProgress must be a function/],
      [update, { pendingDir, retries: -1 }, RangeError, /retries/],
      [update, { pendingDir, retryDelayMs: -1 }, RangeError, /retryDelayMs/],
      [update, { pendingDir, minBytesPerSecond: Infinity }, RangeError, /minBytesPerSecond/],
      [update, { pendingDir, graceMs: 2 ** 31 }, RangeError, /graceMs/],
      [update, { pendingDir, keysDir: '' }, TypeError, /keysDir must be/],
      [{ ...update, statement: 'x' }, { pendingDir }, TypeError, /update\.statement must be/],
    ];
    const served = srv.requests.length;
    for (const [u, options, type, message] of downloads) {
      await assert.rejects(downloadUpdate(u, options), (err) => err instanceof type && message.test(err.message));
    }
    assert.equal(srv.requests.length, served);
    assert.equal(fs.existsSync(pendingDir), false);
  } finally {
    await srv.close();
  }
});

// The README's snippet as pasted, the feed's host aside, in a stand-in of
// Electron's main process: process.execPath is the installation's Kavrel,
// require('electron') an app that records relaunch() and exit().
test("clients/node/README.md's update snippet checks, downloads with progress, stages and restarts", async () => {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## Checking for and downloading an update'));
  const code = /```js\n([\s\S]*?)```/.exec(section)[1];
  assert.ok(code.includes("'https://updates.example.com/kavrel/'"));
  const srv = await serve(dir('feed'));
  try {
    const inst = installation('1.0.0');
    const appDir = path.join(inst.root, 'app');
    fs.mkdirSync(path.join(appDir, 'node_modules'), { recursive: true });
    const linked = path.join(appDir, 'node_modules', 'kavrel-client');
    // Wine makes no symbolic link, and says it did: a module that loads this one.
    if (!require('./fixtures/system-limits.js').symlinksMade()) {
      fs.mkdirSync(linked);
      fs.writeFileSync(path.join(linked, 'index.js'), `module.exports = require(${JSON.stringify(path.join(__dirname, '..'))});`);
    } else fs.symlinkSync(path.join(__dirname, '..'), linked);
    fs.writeFileSync(path.join(appDir, 'update.js'), code.replace("'https://updates.example.com/kavrel/'", JSON.stringify(srv.url)));
    const runner = `
      const Module = require('node:module');
      process.execPath = ${JSON.stringify(path.join(inst.root, `kavrel${exe}`))};
      process.resourcesPath = ${JSON.stringify(path.join(inst.root, 'resources'))};
      const calls = [];
      const app = { relaunch: (o) => calls.push(['relaunch', o]), exit: (c) => calls.push(['exit', c]) };
      const load = Module._load;
      Module._load = function (r, ...rest) { return r === 'electron' ? { app, BrowserWindow: class {} } : load.call(this, r, ...rest); };
      const win = { setProgressBar: (v) => calls.push(['progress', v]), webContents: { send: (ch, p) => calls.push([ch, p.total]) } };
      require(${JSON.stringify(path.join(appDir, 'update.js'))}).update(win).then(() => process.stdout.write(JSON.stringify(calls)));`;
    const run = await new Promise((resolve) => {
      execFile(process.execPath, ['-e', runner], { encoding: 'utf8', timeout: 60000 }, (error, stdout, stderr) => resolve({ error, stdout, stderr }));
    });
    assert.equal(run.error, null, run.stderr);
    const calls = JSON.parse(run.stdout);
    const patchSize = feedOf().releases[0].patches[0].size;
    assert.deepEqual(calls.find((c) => c[0] === 'update-progress'), ['update-progress', patchSize]);
    assert.deepEqual(calls.filter((c) => c[0] === 'progress').at(-1), ['progress', -1]);
    assert.deepEqual(calls.at(-2)[0], 'relaunch');
    assert.ok(calls.at(-2)[1].execPath.endsWith(`kavrel-client${exe}`));
    assert.deepEqual(calls.at(-1), ['exit', 0]);
    assert.equal(launch(inst), '1.1.0');
  } finally {
    await srv.close();
  }
});

// A real small file system (tmpfs, as root): the space is checked before
// anything is fetched, for the download and the staged copy both.
test('too little room in the update folder is refused before anything is fetched', async (t) => {
  const inst = installation('0.9.0');
  fs.rmSync(inst.update, { recursive: true });
  fs.mkdirSync(inst.update);
  // Windows Node runs no mount: scripts/test-node-win.sh mounts one for it.
  const given = process.env.KAVREL_TEST_SMALL_FS;
  if (given) inst.update = given;
  const mounted = given ? { status: 0 } : spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', inst.update], { encoding: 'utf8' });
  if (mounted.status !== 0) {
    t.skip(`cannot mount a tmpfs here: ${mounted.error ? mounted.error.message : mounted.stderr.trim()}`);
    return;
  }
  const srv = await serve(dir('feed'));
  try {
    const update = await check(inst, srv.url);
    const served = srv.requests.length;
    await assert.rejects(download(update, inst), (err) => {
      assert.equal(err.reason, 'NO_SPACE');
      assert.match(err.message, /has \d+ bytes free; the update needs \d+$/);
      assert.equal(err.needed, 2 * update.size);
      return true;
    });
    assert.equal(srv.requests.length, served);
    assert.deepEqual(fs.readdirSync(inst.update), []);
  } finally {
    await srv.close();
    if (!given) spawnSync('umount', [inst.update]);
  }
});

// What a reader of the folder (a download, a sync to a host) may find while
// kavrel-seal publish runs or after it was killed: a feed whose every file
// is there, whole.
function checkFeedWhole(feedDir, what) {
  if (!fs.existsSync(path.join(feedDir, 'latest.json'))) return null;
  const feed = feedOf(feedDir);
  for (const r of feed.releases) {
    for (const f of [r.archive, ...r.patches]) {
      const bytes = fs.readFileSync(path.join(feedDir, f.path));
      assert.equal(bytes.length, f.size, `${what}: ${f.path}`);
      assert.equal(sha256(bytes), f.sha256, `${what}: ${f.path}`);
    }
    assert.ok(fs.readFileSync(path.join(feedDir, r.manifest.path)).equals(Buffer.from(r.manifest.base64, 'base64')), what);
  }
  return feed.releases[0].version;
}

test('kavrel-seal publish killed at any moment, or two at once: the feed names only whole files', async () => {
  const args = (feedDir, version, from) => ['publish', '--keyset', dir('keyset.json'), '--asar', archives[version],
    ...from.flatMap((f) => ['--from', archives[f]]), '--channel', 'latest', '--out', feedDir, '--unsigned'];
  const outcomes = new Set();
  // Later and later, until a run ends before it is killed.
  for (let delayMs = 0, finished = false; !finished; delayMs += 50) {
    assert.ok(delayMs < 60000, 'publish never finished');
    const feedDir = dir(`feed-killed-${delayMs}`);
    publish(feedDir, '0.9.0', []);
    const p = spawn(seal, args(feedDir, '1.1.0', ['1.0.0', '0.9.0']), { stdio: 'ignore' });
    const closed = new Promise((resolve) => p.on('close', (c) => resolve(c)));
    await new Promise((resolve) => setTimeout(resolve, delayMs));
    p.kill('SIGKILL');
    const code = await closed;
    const newest = checkFeedWhole(feedDir, `killed after ${delayMs} ms`);
    finished = code === 0;
    outcomes.add(finished ? 'finished' : `killed, the feed at ${newest}`);
    // A run after it completes the release (killed after the feed's rename,
    // it is published already).
    if (newest === '0.9.0') publish(feedDir, '1.1.0', ['1.0.0', '0.9.0']);
    assert.equal(checkFeedWhole(feedDir, `after ${delayMs} ms, published again`), '1.1.0');
    fs.rmSync(feedDir, { recursive: true });
  }
  console.log(`publish killed: ${[...outcomes].join('; ')}`);
  assert.ok(outcomes.has('killed, the feed at 0.9.0'), [...outcomes].join('; '));

  const feedDir = dir('feed-two');
  publish(feedDir, '0.9.0', []);
  const runs = ['1.0.0', '1.1.0'].map((version) => new Promise((resolve) => {
    const p = spawn(seal, args(feedDir, version, ['0.9.0']), { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('close', (code) => resolve({ version, code, stderr }));
  }));
  const results = await Promise.all(runs);
  const newest = checkFeedWhole(feedDir, 'two at once');
  for (const r of results) {
    if (r.code !== 0) {
      assert.match(r.stderr, /^kavrel-seal: publish: (another publish or refresh is writing into .*; try again|version 1\.0\.0 is not newer than 1\.1\.0, channel latest's latest)\n$/, r.stderr);
    }
  }
  const published = results.filter((r) => r.code === 0).map((r) => r.version);
  assert.equal(newest, published.includes('1.1.0') ? '1.1.0' : published.includes('1.0.0') ? '1.0.0' : '0.9.0');
  console.log(`two publishes at once: ${results.map((r) => `${r.version} ${r.code === 0 ? 'published' : r.stderr.trim()}`).join('; ')}`);
});

// HTTPS with a certificate made here, trusted through NODE_EXTRA_CA_CERTS
// in the child; and a redirect from https: to http:, which is not followed.
test('an https: feed, and no redirect from https: to http:', async (t) => {
  // Windows Node runs no Linux openssl: scripts/test-node-win.sh makes the pair.
  const certDir = process.env.KAVREL_TEST_TLS_DIR || dir('tls');
  if (!process.env.KAVREL_TEST_TLS_DIR) fs.mkdirSync(certDir);
  const made = process.env.KAVREL_TEST_TLS_DIR ? { status: 0 } : spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(certDir, 'key.pem'), '-out', path.join(certDir, 'cert.pem')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const plain = await serve(dir('feed'));
  const https = require('node:https');
  const release = feedOf().releases[0];
  const server = https.createServer({ key: fs.readFileSync(path.join(certDir, 'key.pem')), cert: fs.readFileSync(path.join(certDir, 'cert.pem')) }, (req, res) => {
    const u = new URL(req.url, 'https://x');
    if (u.pathname === `/down/${release.archive.path}`) {
      res.writeHead(302, { location: `${plain.url}${release.archive.path}` }).end();
      return;
    }
    send(req, res, path.join(dir('feed'), u.pathname.replace(/^\/down\//, '/')));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}/`;
  const child = (feedUrl, inst) => new Promise((resolve) => {
    execFile(process.execPath, [path.join(__dirname, 'fixtures', 'download-child.js'), JSON.stringify({
      check: { feedUrl, installedArchive: inst.installed },
      download: { pendingDir: inst.update, installedArchive: inst.installed, clientPath: inst.clientPath },
    })], { encoding: 'utf8', timeout: 60000, env: { ...process.env, NODE_EXTRA_CA_CERTS: path.join(certDir, 'cert.pem') } },
    (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr }));
  });
  try {
    const inst = installation('1.0.0');
    const ok = await child(base, inst);
    assert.equal(ok.status, 0, ok.stderr);
    assert.equal(JSON.parse(ok.stdout).result.version, '1.1.0');
    assert.equal(launch(inst), '1.1.0');

    const older = installation('0.9.0');
    const down = await child(`${base}down/`, older);
    assert.equal(down.status, 1);
    assert.match(down.stderr, /^KAVREL_UPDATE_FAILED \(BAD_URL\): https:.*app\.asar: a redirect to http: is not followed$/m);
    assert.equal(plain.requests.length, 0);
    assert.equal(launch(older), '0.9.0');
    // Without the certificate trusted, the feed is not read.
    await assert.rejects(checkForUpdate({ feedUrl: base, installedArchive: inst.installed }), (err) => /self.signed|certificate/i.test(err.message));
  } finally {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    await plain.close();
  }
});

test('a patch download cut short is no reason for the whole archive: it is kept and resumed', async () => {
  const release = feedOf().releases[0];
  let cut = false;
  const srv = await serve(dir('feed'), (req, res, file, u) => {
    if (cut || !u.pathname.endsWith('.patch')) return false;
    cut = true;
    send(req, res, file, { cutAfter: 100 });
    return true;
  });
  try {
    const inst = installation('1.0.0');
    const update = await check(inst, srv.url);
    await assert.rejects(download(update, inst, { retries: 0 }), (err) => !err.fallback && err.fetchedBytes <= 100);
    assert.equal(srv.requests.filter((r) => r.path.endsWith('app.asar')).length, 0, 'the whole archive was not fetched');
    const result = await download(update, inst);
    assert.equal(result.kind, 'patch');
    assert.equal(result.fallback, null);
    assert.equal(srv.sent[`/${release.patches[0].path}`] - release.patches[0].size, result.resumedFrom.patch === 0 ? 100 : 100 - result.resumedFrom.patch);
    assert.equal(launch(inst), '1.1.0');
  } finally {
    await srv.close();
  }
});

// Runs fixtures/download-child.js with `args` (its JSON) as a process of its
// own, killed after `timeout` ms: { status, stdout, stderr, ms }.
function runChild(args, { timeout = 60000, prefix = [] } = {}) {
  const started = Date.now();
  const argv = [...prefix, process.execPath, path.join(__dirname, 'fixtures', 'download-child.js'), JSON.stringify(args)];
  return new Promise((resolve) => {
    execFile(argv[0], argv.slice(1), { encoding: 'utf8', timeout, killSignal: 'SIGKILL' }, (error, stdout, stderr) =>
      resolve({ status: error ? (error.killed ? 'killed' : error.code) : 0, stdout, stderr, ms: Date.now() - started }));
  });
}

// What another user (or a stray program) may leave at the partial
// download's name. Nothing behind the name is read, written or truncated,
// and nothing blocks: the name is removed and a new file made.
test('a link, a FIFO, a folder or another user\'s file at the partial download\'s name is never used', async (t) => {
  if (process.platform === 'win32') return t.skip('POSIX users, modes and FIFOs (and Wine makes no symbolic links)');
  const srv = await serve(dir('feed'));
  try {
    const release = feedOf().releases[0];
    const privateBytes = Buffer.from('# private: the user\'s own shell start-up file\n');
    const large = Buffer.alloc(release.archive.size + 4096, 0x23);
    const cases = [
      { name: 'a symbolic link to a private file', plant: (part, priv) => { fs.writeFileSync(priv, privateBytes, { mode: 0o600 }); fs.symlinkSync(priv, part); }, bytes: privateBytes },
      { name: 'a symbolic link to a private file longer than the archive', plant: (part, priv) => { fs.writeFileSync(priv, large, { mode: 0o600 }); fs.symlinkSync(priv, part); }, bytes: large },
      { name: 'a hard link to a private file', plant: (part, priv) => { fs.writeFileSync(priv, privateBytes, { mode: 0o600 }); fs.linkSync(priv, part); }, bytes: privateBytes },
      { name: 'a FIFO', plant: (part) => assert.equal(spawnSync('mkfifo', [part]).status, 0) },
      { name: 'a folder', plant: (part) => fs.mkdirSync(path.join(part, 'inside'), { recursive: true }) },
      {
        name: "another user's file",
        plant: (part) => { fs.writeFileSync(part, fs.readFileSync(archives['1.1.0']).subarray(0, 1000).fill(0x55, 0, 10)); fs.chownSync(part, 65534, 65534); },
        skip: process.geteuid() !== 0 && 'needs root to make a file of another user',
      },
    ];
    for (const c of cases) {
      if (c.skip) {
        console.log(`${c.name}: skipped (${c.skip})`);
        continue;
      }
      const inst = installation('0.9.0');
      const part = path.join(inst.update, `download-${release.archive.sha256.slice(0, 16)}.archive.part`);
      const priv = path.join(inst.root, 'private');
      c.plant(part, priv);
      const run = await runChild({
        check: { feedUrl: srv.url, installedArchive: inst.installed },
        download: { pendingDir: inst.update, installedArchive: inst.installed, clientPath: inst.clientPath },
      });
      assert.equal(run.status, 0, `${c.name}: ${run.status} after ${run.ms} ms: ${run.stderr}`);
      const out = JSON.parse(run.stdout);
      assert.equal(out.result.version, '1.1.0', c.name);
      assert.equal(out.result.resumedFrom.archive, 0, `${c.name}: nothing was resumed from it`);
      if (c.bytes) assert.ok(fs.readFileSync(priv).equals(c.bytes), `${c.name}: the private file is unchanged`);
      assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key'], c.name);
      assert.equal(launch(inst), '1.1.0', c.name);
    }
  } finally {
    await srv.close();
  }
});

// The lock lives in the update folder: an account that may not write there
// cannot take it (the lock was once a name any account could take first).
test("another user cannot take this user's update folder's download lock", async (t) => {
  if (process.platform === 'win32') return t.skip('POSIX users: a process started as another account (setpriv)');
  if (process.geteuid() !== 0 || !fs.existsSync('/usr/bin/setpriv')) {
    t.skip('needs root and /usr/bin/setpriv to start a process as another user');
    return;
  }
  // The other user's download is held at its first request, if it gets there.
  let hold = true;
  let arrived;
  const otherArrived = new Promise((resolve) => { arrived = resolve; });
  const srv = await serve(dir('feed'), (req, res, file, u) => {
    if (!hold || !u.pathname.endsWith('.patch')) return false;
    arrived();
    return true; // never answered
  });
  const scratchMode = fs.statSync(scratch).mode & 0o777;
  fs.chmodSync(scratch, 0o755); // the other user may read the installation, not write it
  try {
    const inst = installation('1.0.0');
    const other = runChild({
      check: { feedUrl: srv.url, installedArchive: inst.installed },
      download: { pendingDir: inst.update, installedArchive: inst.installed, clientPath: inst.clientPath },
    }, { prefix: ['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] });
    // Until the other user's download holds the folder, or has given up.
    const first = await Promise.race([otherArrived.then(() => 'holds'), other.then(() => 'ended')]);
    hold = false;
    const result = await download(await check(inst, srv.url), inst);
    assert.equal(result.version, '1.1.0', `the other user's download ${first}`);
    const run = await other;
    assert.equal(run.status, 1);
    assert.match(run.stderr, /EACCES/);
    assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key']);
    assert.equal(launch(inst), '1.1.0');
  } finally {
    fs.chmodSync(scratch, scratchMode);
    await srv.close();
  }
});

// A server that sends a byte every 100 ms resets any idle timeout; the
// average rate after the grace period is what ends it. The bound is loose
// (a refusal within 20 s where the trickle would take days), the grace
// period a lower bound.
test('a feed or a download that trickles is refused as TOO_SLOW once the grace period is over, not retried', async () => {
  const trickle = (res, headers) => {
    res.writeHead(200, headers);
    const timer = setInterval(() => res.write('x'), 100);
    res.on('close', () => clearInterval(timer));
    return true;
  };
  const release = feedOf().releases[0];
  const slow = { minBytesPerSecond: 1000, graceMs: 500 };
  const cases = [
    { name: 'the feed', handler: (req, res, file, u) => u.pathname === '/latest.json' && trickle(res), run: (inst, url) => check(inst, url, slow) },
    {
      name: 'the archive',
      handler: (req, res, file, u) => u.pathname === `/${release.archive.path}` && trickle(res, { 'content-length': release.archive.size }),
      run: async (inst, url, signal) => download(await check(inst, url), inst, { ...slow, signal, retries: 3, retryDelayMs: 10 }),
    },
  ];
  for (const c of cases) {
    const srv = await serve(dir('feed'), c.handler);
    const controller = new AbortController();
    let deadline;
    try {
      const inst = installation('0.9.0');
      const started = Date.now();
      const outcome = await Promise.race([
        c.run(inst, srv.url, controller.signal).then(() => 'resolved', (err) => err),
        new Promise((resolve) => { deadline = setTimeout(() => resolve('still running after 20 s'), 20000); }),
      ]);
      const ms = Date.now() - started;
      assert.equal(outcome.reason, 'TOO_SLOW', `${c.name}: ${outcome.stack || outcome}`);
      assert.match(outcome.message, /: \d+ bytes in \d+ ms \(\d+ bytes per second\), below the minimum of 1000 bytes per second after the first 500 ms$/);
      assert.ok(ms >= 500, `${c.name}: refused after ${ms} ms, within the grace period`);
      if (outcome.retries) assert.deepEqual(outcome.retries, [], `${c.name}: a slow server is not asked again`);
      assert.equal(launch(inst), '0.9.0');
    } finally {
      clearTimeout(deadline);
      controller.abort();
      await srv.close();
    }
  }
});

// A server process killed mid-download: the connection breaks, then every
// retry is refused. The reason is the module's own, the system's error is
// kept, and the retries wait longer and longer (lower bounds only).
test('a server killed mid-download gives NETWORK with the cause, after retries spaced further and further apart', async () => {
  const release = feedOf().releases[0];
  const server = spawn(process.execPath, ['-e', `
    const fs = require('node:fs'), http = require('node:http'), path = require('node:path');
    const root = ${JSON.stringify(dir('feed'))};
    http.createServer((req, res) => {
      const bytes = fs.readFileSync(path.join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
      res.writeHead(200, { 'content-length': bytes.length });
      if (req.url.endsWith('app.asar')) res.write(bytes.subarray(0, 300000)); // and then nothing
      else res.end(bytes);
    }).listen(0, '127.0.0.1', function () { console.log('http://127.0.0.1:' + this.address().port + '/'); });`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const closed = new Promise((resolve) => server.on('close', resolve));
  try {
    const url = await new Promise((resolve) => server.stdout.once('data', (d) => resolve(String(d).trim())));
    const inst = installation('0.9.0');
    const update = await check(inst, url);
    let killedAt = null;
    const err = await download(update, inst, {
      retries: 3,
      retryDelayMs: 200,
      onProgress: (p) => {
        if (killedAt === null && p.bytes > 0) {
          killedAt = Date.now();
          server.kill('SIGKILL');
        }
      },
    }).then(() => null, (e) => e);
    const ms = Date.now() - killedAt;
    assert.ok(err, 'the download failed');
    assert.equal(err.code, 'KAVREL_UPDATE_FAILED', err.stack);
    assert.equal(err.reason, 'NETWORK');
    assert.equal(err.cause.code, 'ECONNREFUSED');
    assert.match(err.message, /app\.asar: .*ECONNREFUSED/);
    assert.equal(err.retries.length, 3);
    err.retries.forEach((r, i) => {
      assert.equal(r.reason, 'NETWORK');
      assert.equal(r.attempt, i + 1);
      assert.ok(r.delayMs >= 100 * 2 ** i && r.delayMs <= 200 * 2 ** i, `retry ${i + 1} after ${r.delayMs} ms`);
    });
    const waited = err.retries.reduce((sum, r) => sum + r.delayMs, 0);
    assert.ok(ms >= waited, `all retries within ${ms} ms, ${waited} ms of waits`);
    // What arrived stays for the next call.
    const part = fs.readdirSync(inst.update).find((n) => n.endsWith('.part'));
    assert.ok(fs.statSync(path.join(inst.update, part)).size > 0);
    // A wait of at least 15 s (60 s, capped at 30 s, its upper half) ends
    // when the signal aborts.
    const controller = new AbortController();
    const started = Date.now();
    setTimeout(() => controller.abort(), 300);
    await assert.rejects(download(update, inst, { retryDelayMs: 60000, signal: controller.signal }), { name: 'AbortError' });
    assert.ok(Date.now() - started < 10000, `cancelled after ${Date.now() - started} ms`);
    assert.equal(launch(inst), '0.9.0');
  } finally {
    server.kill('SIGKILL');
    await closed;
  }
});

test('a release staged already is not fetched again; any difference in the pending folder is', async () => {
  const srv = await serve(dir('feed'));
  try {
    const inst = installation('1.0.0');
    const update = await check(inst, srv.url);
    const fetches = () => srv.requests.filter((r) => !r.path.endsWith('.json')).length;
    assert.equal((await download(update, inst)).kind, 'patch');
    const pending = (name) => path.join(inst.update, name);
    const flip = (name) => { const b = fs.readFileSync(pending(name)); b[b.length - 1] ^= 1; fs.writeFileSync(pending(name), b); };
    // A real signed statement of this release, for an installation that
    // trusts no key yet (staged for the launch to adopt).
    const key = sign.releaseKey();
    const releaseKeys = sign.trustFile([[key]]);
    const entry = { version: update.version, archive: update.archive, manifest: { base64: update.manifest.toString('base64') }, patches: update.patch ? [update.patch] : [] };
    const statement = sign.statement(entry, { signers: [key] });
    const cases = [
      { name: 'as staged', staged: true },
      { name: 'asar.key changed', setup: () => flip('asar.key') },
      { name: 'app.asar changed, same size', setup: () => flip('app.asar') },
      {
        name: 'app.asar a symbolic link to the right archive',
        setup: () => { fs.copyFileSync(pending('app.asar'), dir('linked.asar')); fs.rmSync(pending('app.asar')); fs.symlinkSync(dir('linked.asar'), pending('app.asar')); },
      },
      { name: 'a statement, and no release.json', update: { statement, releaseKeys } },
      { name: 'a statement, and another release.json', update: { statement, releaseKeys }, setup: () => fs.writeFileSync(pending('release.json'), Buffer.concat([statement, Buffer.from(' ')])) },
      { name: 'a statement, and release.json its bytes', update: { statement, releaseKeys }, setup: () => fs.writeFileSync(pending('release.json'), statement), staged: true },
    ];
    for (const c of cases) {
      if (c.setup) c.setup();
      const before = fetches();
      const result = await download({ ...update, ...c.update }, inst);
      if (c.staged) {
        assert.equal(result.kind, 'staged', c.name);
        assert.equal(result.downloadedBytes, 0, c.name);
        assert.equal(fetches(), before, `${c.name}: no request`);
        assert.equal(result.version, '1.1.0', c.name);
        assert.equal(result.sha256, update.sha256, c.name);
        assert.equal(result.archive, pending('app.asar'), c.name);
      } else {
        assert.equal(result.kind, 'patch', c.name);
        assert.equal(fetches(), before + 1, `${c.name}: fetched again`);
        assert.equal(fs.lstatSync(pending('app.asar')).isFile(), true, c.name);
      }
      fs.rmSync(pending('release.json'), { force: true });
    }
    assert.equal(launch(inst), '1.1.0');
  } finally {
    await srv.close();
  }
});
