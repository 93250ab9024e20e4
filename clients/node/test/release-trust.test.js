'use strict';
// Release trust in checkForUpdate and stageUpdate: feeds signed in the test
// with node:crypto (fixtures/release-sign.js) from folders kavrel-seal
// publish made, served over HTTP by fixtures/static-server.js in a process
// of its own, checked and staged for installations of the native
// kavrel-client, with and without keys/release-keys.json. Needs
// KAVREL_CLIENT and KAVREL_SEAL (see scripts/test-node.sh).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync, spawn, spawnSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const asar = require('@electron/asar');
const { checkForUpdate, downloadUpdate, stageUpdate } = require('..');
const sign = require('./fixtures/release-sign');
const { exe, exitingProgram, scriptProgram } = require('./fixtures/programs.js');
// Wine makes no symbolic links (and says it did): a copy serves the same files.
const linksMade = require('./fixtures/system-limits.js').symlinksMade();
const linkFolder = (target, at) => (linksMade ? fs.symlinkSync(target, at) : fs.cpSync(target, at, { recursive: true }));

let scratch;
let client;
let seal;
let server;
let serverUrl;
const dir = (...p) => path.join(scratch, ...p);
const archives = {}; // version -> path
const K = sign.releaseKey(); // the publisher's release key
const K2 = sign.releaseKey(); // the key it rotates to
const X = sign.releaseKey(); // anyone else's
const T1 = sign.trustFile([[K]]);
const T12 = sign.trustFile([[K], [K2]]);

function tool(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} must name the built program (see scripts/test-node.sh)`);
  return path.resolve(file);
}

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

function publish(feedDir, version, from, extra = []) {
  const args = ['publish', '--keyset', dir('keyset.json'), '--asar', archives[version], '--channel', 'latest', '--out', feedDir, '--unsigned', ...extra];
  for (const f of from) args.push('--from', archives[f]);
  execFileSync(seal, args, { encoding: 'utf8' });
}

const feed1 = (feedDir = dir('www', 'base')) => JSON.parse(fs.readFileSync(path.join(feedDir, 'latest.json')));

// A feed folder served at SERVER/NAME/: latest.json as given (a value, or
// raw text), the release files shared with `base`.
let variants = 0;
function variant(latest, base = 'base') {
  const name = `v${++variants}`;
  const d = dir('www', name);
  fs.mkdirSync(d);
  linkFolder(dir('www', base, 'releases'), path.join(d, 'releases'));
  fs.writeFileSync(path.join(d, 'latest.json'), typeof latest === 'string' ? latest : JSON.stringify(latest));
  return `${serverUrl}${name}/`;
}

before(async () => {
  client = tool('KAVREL_CLIENT');
  seal = tool('KAVREL_SEAL');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-trust-'));
  execFileSync(seal, ['keygen', '--out', dir('keyset.json')]);
  const data = randomBytes(512 * 1024);
  for (const version of ['1.0.0', '1.1.0', '2.0.0-alpha.1']) await pack(version, data);
  publish(dir('www', 'base'), '1.0.0', []);
  publish(dir('www', 'base'), '1.1.0', ['1.0.0']);
  // A channel that takes prereleases, 2.0.0-alpha.1 its newest.
  publish(dir('www', 'pre'), '1.1.0', ['1.0.0'], ['--prereleases']);
  publish(dir('www', 'pre'), '2.0.0-alpha.1', ['1.0.0'], ['--prereleases']);
  server = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'static-server.js'), dir('www'), dir('requests.log')], { stdio: ['ignore', 'pipe', 'inherit'] });
  serverUrl = await new Promise((resolve) => server.stdout.once('data', (d) => resolve(String(d).trim())));
});

after(() => {
  if (server) server.kill();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const requests = () => (fs.existsSync(dir('requests.log')) ? fs.readFileSync(dir('requests.log'), 'utf8').split('\n').filter(Boolean) : []);

// An installation of `version` whose keys folder holds `trust` (a trust
// file's bytes) when given; its update folder holds the pair it came from.
let installs = 0;
function installation(version = '1.0.0', trust = T1) {
  const root = dir(`inst-${++installs}`);
  fs.mkdirSync(path.join(root, 'resources'), { recursive: true });
  fs.mkdirSync(path.join(root, 'tmp'));
  fs.copyFileSync(client, path.join(root, `kavrel-client${exe}`));
  fs.chmodSync(path.join(root, `kavrel-client${exe}`), 0o755);
  fs.copyFileSync(dir('keyset.json'), path.join(root, 'kavrel-client.keyset.json'));
  const kavrel = exitingProgram(path.join(root, 'kavrel'));
  const installed = path.join(root, 'resources', 'app.asar');
  fs.copyFileSync(archives[version], installed);
  const keys = path.join(root, 'keys');
  execFileSync(seal, ['release', '--keyset', dir('keyset.json'), '--asar', installed, '--bin', kavrel, '--out', keys]);
  execFileSync(seal, ['pending', '--keyset', dir('keyset.json'), '--asar', installed, '--out', path.join(root, 'update')]);
  if (trust) fs.writeFileSync(path.join(keys, 'release-keys.json'), trust);
  return { root, installed, keys, update: path.join(root, 'update'), clientPath: path.join(root, `kavrel-client${exe}`) };
}

// A user's launch; the version it leaves installed.
function launch(inst) {
  const tmp = path.join(inst.root, 'tmp');
  const run = spawnSync(`./kavrel-client${exe}`,
    ['-method', 'verify-kavrel', '-key', 'keys', '-asar', 'resources/app.asar', '-bin', `kavrel${exe}`, '-next', 'update'],
    { cwd: inst.root, env: { ...process.env, TMPDIR: tmp, TMP: tmp, TEMP: tmp }, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `launch: ${run.stderr}`);
  const got = fs.readFileSync(inst.installed);
  return Object.keys(archives).find((v) => fs.readFileSync(archives[v]).equals(got));
}

const check = (inst, feedUrl, extra = {}) =>
  checkForUpdate({ feedUrl, channel: 'latest', installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update, ...extra });
const download = (update, inst) => downloadUpdate(update, { pendingDir: inst.update, installedArchive: inst.installed, clientPath: inst.clientPath });
const snapshot = (d) => Object.fromEntries(fs.readdirSync(d).sort().map((n) => [n, fs.readFileSync(path.join(d, n)).toString('base64')]));

test('a signed feed is checked, downloaded and staged with its statement and trust file, in a folder a launch installs from', async () => {
  for (const [name, trust, signers] of [['one key', T1, [K]], ['rotated to a new key', T12, [K2]]]) {
    const inst = installation('1.0.0', T1);
    const feedUrl = variant(sign.signFeed(feed1(), { signers, trust, sequence: 3 }));
    const update = await check(inst, feedUrl);
    assert.equal(update.version, '1.1.0', name);
    assert.equal(update.signed, true, name);
    assert.equal(update.sequence, 3, name);
    assert.match(update.expires, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/, name);
    assert.ok(update.releaseKeys.equals(trust), name);
    assert.equal(JSON.parse(update.statement).payloadType, sign.RELEASE, name);
    assert.equal(update.kind, 'patch', name);
    const result = await download(update, inst);
    assert.equal(result.version, '1.1.0', name);
    assert.deepEqual(fs.readdirSync(inst.update).sort(), ['app.asar', 'asar.key', 'feed-state.json', 'release-keys.json', 'release.json'], name);
    assert.ok(fs.readFileSync(path.join(inst.update, 'release.json')).equals(update.statement), name);
    assert.ok(fs.readFileSync(path.join(inst.update, 'release-keys.json')).equals(trust), name);
    assert.equal(result.statement, path.join(inst.update, 'release.json'), name);
    assert.equal(launch(inst), '1.1.0', name);
  }
});

// The statement's optional members (rollout, name, date, notes): a
// statement with them verifies, stages and installs; each out of bounds is
// refused before anything is fetched.
test('a statement with a rollout, a name, a date and notes still verifies and installs; out of bounds it is refused', async () => {
  const extra = { rollout: 100, name: 'Kavrel 1.1', date: '2027-01-03T12:00:00Z', releaseNotes: 'Faster start.\r\nFixes \u201cSave as\u201d.\u001b[31m' };
  const inst = installation('1.0.0', T1);
  const feedUrl = variant(sign.signFeed(feed1(), { signers: [K], trust: T1, statementEdit: (p) => Object.assign(p, extra) }));
  const update = await check(inst, feedUrl);
  assert.equal(update.version, '1.1.0');
  assert.equal(update.releaseName, 'Kavrel 1.1');
  assert.equal(update.releaseDate, '2027-01-03T12:00:00Z');
  assert.equal(update.releaseNotes, 'Faster start.\nFixes \u201cSave as\u201d.\\u{1b}[31m');
  assert.equal(update.rollout, 100);
  await download(update, inst);
  assert.equal(launch(inst), '1.1.0');
  for (const [name, edit] of [
    ['rollout 0', { rollout: 0 }],
    ['rollout 101', { rollout: 101 }],
    ['rollout 50.5', { rollout: 50.5 }],
    ['a name of 257 bytes', { name: '\u00e9'.repeat(128) + 'x' }],
    ['a date without Z', { date: '2027-01-03T12:00:00' }],
    ['notes of 16385 bytes', { releaseNotes: 'x'.repeat(16385) }],
    ['notes that are no text', { releaseNotes: ['x'] }],
  ]) {
    const other = installation('1.0.0', T1);
    const url = variant(sign.signFeed(feed1(), { signers: [K], trust: T1, statementEdit: (p) => Object.assign(p, edit) }));
    await assert.rejects(check(other, url), (err) => err.reason === 'STATEMENT_INVALID', name);
  }
});

test('an installation without release keys reads both formats, and stages a signed release for the launch to adopt', async () => {
  const signed = variant(sign.signFeed(feed1(), { signers: [K], trust: T1 }));
  for (const [name, feedUrl, files] of [
    ['format 1', `${serverUrl}base/`, ['app.asar', 'asar.key']],
    ['format 2', signed, ['app.asar', 'asar.key', 'release-keys.json', 'release.json']],
  ]) {
    const inst = installation('1.0.0', null);
    const update = await check(inst, feedUrl);
    assert.equal(update.signed, false, name);
    assert.equal(update.statement === null, name === 'format 1', name);
    await download(update, inst);
    // No feed state: nothing was verified.
    assert.deepEqual(fs.readdirSync(inst.update).sort(), files, name);
    assert.equal(launch(inst), '1.1.0', name);
  }
  // What a launch would not adopt is not staged either: a statement that
  // does not verify under the feed's own trust file.
  const inst = installation('1.0.0', null);
  await assert.rejects(check(inst, variant(sign.signFeed(feed1(), { signers: [K], statementSigners: [X], trust: T1 }))), { reason: 'STATEMENT_INVALID' });
});

// Every refusal before a byte of the release is fetched: only feeds are
// requested, and the update folder keeps the pair it had.
test('an installation that trusts release keys refuses every feed it cannot verify, before fetching a release', async () => {
  const base = feed1();
  const cases = [
    // The key set is on every installation: whoever holds it can seal a
    // release and write a format 1 feed, as kavrel-seal publish does.
    { name: 'sealed with a copy of the installed key set, not signed', feed: base, reason: 'FEED_UNSIGNED', message: /is not signed \(format 1\)/ },
    { name: 'signed by another key', feed: sign.signFeed(base, { signers: [X], trust: T1 }), reason: 'FEED_SIGNATURE' },
    { name: 'signed by another key, with its own trust file', feed: sign.signFeed(base, { signers: [X], trust: sign.trustFile([[X]]) }), reason: 'FEED_SIGNATURE' },
    { name: 'a root 2 not signed by root 1', feed: sign.signFeed(base, { signers: [X], trust: sign.trustFile([[K], [X]], [null, [X]]) }), reason: 'KEYS_INVALID', message: /root 2 is not signed by a key of root 1/ },
    { name: 'a root 2 not signed by its own key', feed: sign.signFeed(base, { signers: [K2], trust: sign.trustFile([[K], [K2]], [null, [K]]) }), reason: 'KEYS_INVALID', message: /root 2 is not signed by a key of its own/ },
    { name: 'signed only by the retired key', feed: sign.signFeed(base, { signers: [K], trust: T12 }), reason: 'FEED_SIGNATURE' },
    { name: 'its statement signed only by the retired key', feed: sign.signFeed(base, { signers: [K2], statementSigners: [K], trust: T12 }), reason: 'STATEMENT_INVALID', message: /is not signed by a trusted release key/ },
    { name: 'its statement signed by another key', feed: sign.signFeed(base, { signers: [K], statementSigners: [X], trust: T1 }), reason: 'STATEMENT_INVALID' },
    { name: 'expired', feed: sign.signFeed(base, { signers: [K], trust: T1, expires: sign.expiresIn(-60000) }), reason: 'FEED_EXPIRED', message: /expired at .*: updates cannot be verified/ },
    // Stale and nothing newer in it: still said, never "up to date".
    { name: 'expired, nothing newer', installed: '1.1.0', feed: sign.signFeed(base, { signers: [K], trust: T1, expires: sign.expiresIn(-60000) }), reason: 'FEED_EXPIRED' },
    { name: 'another channel\'s feed', feed: sign.signFeed(base, { signers: [K], trust: T1, edit: (p) => { p.channel = 'beta'; } }), reason: 'FEED_CHANNEL' },
    { name: 'statement of another size', feed: sign.signFeed(base, { signers: [K], trust: T1, statementEdit: (s) => { s.archive.size += 1; s.patches = []; } }), reason: 'STATEMENT_MISMATCH', message: /differ: the archive/ },
    { name: 'statement of other patches', feed: sign.signFeed(base, { signers: [K], trust: T1, statementEdit: (s) => { s.patches = []; } }), reason: 'STATEMENT_MISMATCH', message: /differ: the patches/ },
    { name: 'statement of another version', feed: sign.signFeed(base, { signers: [K], trust: T1, statementEdit: (s) => { s.version = '1.2.0'; } }), reason: 'STATEMENT_MISMATCH', message: /differ: the statement is of version "1\.2\.0"/ },
    { name: 'statement of other channels', feed: sign.signFeed(base, { signers: [K], trust: T1, channels: ['beta'] }), reason: 'STATEMENT_MISMATCH', message: /does not name the channel latest/ },
    { name: 'feed entry of another digest', feed: sign.signFeed(base, { signers: [K], trust: T1, edit: (p) => { p.releases[0].archive.sha256 = 'f'.repeat(64); } }), reason: 'STATEMENT_MISMATCH' },
    { name: 'installed trust file broken', trust: Buffer.from('{"kavrelKeys": 1, "roots": []}'), feed: sign.signFeed(base, { signers: [K], trust: T1 }), reason: 'KEYS_UNUSABLE' },
    { name: 'installed trust file a FIFO', fifo: true, feed: sign.signFeed(base, { signers: [K], trust: T1 }), reason: 'KEYS_UNUSABLE', message: /release-keys\.json cannot be read: not a regular file/ },
    { name: 'feed state broken', state: 'not json', feed: sign.signFeed(base, { signers: [K], trust: T1 }), reason: 'FEED_STATE_UNUSABLE' },
  ];
  // Windows has no FIFOs.
  for (const c of cases.filter((k) => !(k.fifo && process.platform === 'win32'))) {
    const inst = installation(c.installed || '1.0.0', c.trust || T1);
    if (c.state) fs.writeFileSync(path.join(inst.update, 'feed-state.json'), c.state);
    if (c.fifo) {
      fs.rmSync(path.join(inst.keys, 'release-keys.json'));
      execFileSync('mkfifo', [path.join(inst.keys, 'release-keys.json')]);
    }
    const before = snapshot(inst.update);
    const seen = requests().length;
    const feedUrl = variant(c.feed);
    await assert.rejects(check(inst, feedUrl).then((u) => u && download(u, inst)), (err) => {
      assert.equal(err.code, 'KAVREL_UPDATE_FAILED', `${c.name}: ${err.stack}`);
      assert.equal(err.reason, c.reason, `${c.name}: ${err.message}`);
      if (c.message) assert.match(err.message, c.message, c.name);
      return true;
    });
    assert.deepEqual(requests().slice(seen).filter((r) => !r.endsWith('/latest.json')), [], `${c.name}: no release file fetched`);
    assert.deepEqual(snapshot(inst.update), before, `${c.name}: the update folder is as it was`);
  }
});

test('a replayed older feed is refused; the same or a newer sequence is taken and kept', async () => {
  const inst = installation('1.0.0', T1);
  // One feed URL, served a newer feed and then an older one again.
  const d = dir('www', 'replay');
  fs.mkdirSync(d);
  linkFolder(dir('www', 'base', 'releases'), path.join(d, 'releases'));
  const replay = `${serverUrl}replay/`;
  const state = () => JSON.parse(fs.readFileSync(path.join(inst.update, 'feed-state.json'))).feeds;
  const steps = [[5, null], [4, 'FEED_ROLLBACK'], [5, null], [9, null], [1, 'FEED_ROLLBACK']];
  let newest = 0;
  for (const [sequence, reason] of steps) {
    fs.writeFileSync(path.join(d, 'latest.json'), JSON.stringify(sign.signFeed(feed1(), { signers: [K], trust: T1, sequence })));
    if (reason) {
      await assert.rejects(check(inst, replay), (err) => {
        assert.equal(err.reason, reason);
        assert.equal(err.sequence, sequence);
        assert.equal(err.newestSequence, newest);
        return true;
      });
    } else {
      assert.equal((await check(inst, replay)).sequence, sequence);
      newest = Math.max(newest, sequence);
    }
    assert.deepEqual(state(), { [`${replay}latest.json`]: newest }, `after sequence ${sequence}`);
  }
});

test('the prerelease choice is the app\'s: a feed that takes prereleases does not move a release user to 2.0.0-alpha.1', async () => {
  const pre = feed1(dir('www', 'pre'));
  assert.equal(pre.prereleases, true);
  assert.equal(pre.releases[0].version, '2.0.0-alpha.1');
  const format2 = variant(sign.signFeed(pre, { signers: [K], trust: T1, pick: () => true }), 'pre');
  for (const [name, feedUrl, trust] of [['format 1', `${serverUrl}pre/`, null], ['format 2', format2, T1]]) {
    const inst = installation('1.0.0', trust);
    assert.equal((await check(inst, feedUrl)).version, '1.1.0', name);
    assert.equal((await check(inst, feedUrl, { prereleases: true })).version, '2.0.0-alpha.1', name);
    const current = installation('1.1.0', trust);
    assert.equal(await check(current, feedUrl), null, name);
  }
});

// Test-only client: records that it ran, then fails.
function recordingClient(marker) {
  const file = dir(`client-${path.basename(marker)}`);
  // A Node script, which runs on Windows too (fixtures/programs.js).
  fs.writeFileSync(`${file}.src.js`, `#!/usr/bin/env node\nrequire('node:fs').writeFileSync(${JSON.stringify(marker)}, '');\nprocess.exitCode = 2;\n`);
  return scriptProgram(`${file}.src.js`, file);
}

// The staging options for 1.1.0 from a signed feed: what downloadUpdate
// gives stageUpdate.
function stageOptions(inst, extra = {}) {
  const entry = feed1().releases[0];
  return {
    pendingDir: inst.update,
    keysDir: inst.keys,
    manifest: Buffer.from(entry.manifest.base64, 'base64'),
    archive: archives['1.1.0'],
    installedArchive: inst.installed,
    sha256: entry.archive.sha256,
    size: entry.archive.size,
    statement: sign.statement(entry, { signers: [K] }),
    releaseKeys: T1,
    ...extra,
  };
}

test('a patch whose header asks for another size than the signed archive\'s is refused before it is applied', async () => {
  const inst = installation('1.0.0', T1);
  // 874 bytes: the header of a patch to 1 GiB, then noise.
  const patch = dir('huge.patch');
  const bytes = randomBytes(874);
  bytes.write('BSDIFF40');
  bytes.writeBigUInt64LE(64n, 8);
  bytes.writeBigUInt64LE(64n, 16);
  bytes.writeBigUInt64LE(1n << 30n, 24);
  fs.writeFileSync(patch, bytes);
  const marker = dir('client-ran');
  const before = snapshot(inst.update);
  await assert.rejects(stageUpdate(stageOptions(inst, { archive: undefined, patch, clientPath: recordingClient(marker) })), (err) => {
    assert.equal(err.code, 'KAVREL_STAGE_REFUSED');
    assert.equal(err.reason, 'PATCH_SIZE');
    assert.equal(err.patchSize, 2 ** 30);
    assert.match(err.message, /makes 1073741824 bytes, not the \d+ of the new archive/);
    return true;
  });
  assert.equal(fs.existsSync(marker), false, 'the client never ran');
  assert.deepEqual(snapshot(inst.update), before);
});

test('a staged pair that verifies is never replaced by a later answer that does not', async () => {
  const entry = feed1().releases[0];
  const garbage = dir('garbage.patch');
  const g = Buffer.alloc(64, 'x');
  g.write('BSDIFF40');
  g.writeBigUInt64LE(BigInt(entry.archive.size) + 1n, 24);
  fs.writeFileSync(garbage, g);
  const damaged = dir('damaged.asar');
  const d = fs.readFileSync(archives['1.1.0']);
  d[d.length - 1] ^= 1;
  fs.writeFileSync(damaged, d);
  const cases = [
    { name: 'no statement', options: { statement: undefined, releaseKeys: undefined }, reason: 'STATEMENT_INVALID' },
    { name: 'a statement signed by another key', options: { statement: sign.statement(entry, { signers: [X] }) }, reason: 'STATEMENT_INVALID' },
    { name: 'a trust file rotated by another key', options: { releaseKeys: sign.trustFile([[K], [X]], [null, [X]]), statement: sign.statement(entry, { signers: [X] }) }, reason: 'KEYS_INVALID' },
    { name: 'a statement of another archive', options: { statement: sign.statement(entry, { signers: [K], edit: (s) => { s.archive.sha256 = 'e'.repeat(64); } }) }, reason: 'STATEMENT_MISMATCH' },
    { name: 'a statement of another manifest', options: { manifest: Buffer.from('not the manifest') }, reason: 'STATEMENT_MISMATCH' },
    { name: 'a statement of another version', options: { statement: sign.statement(entry, { signers: [K], edit: (s) => { s.version = '1.1.1'; } }) }, reason: 'STATEMENT_MISMATCH', message: /names version 1\.1\.1; the new archive has version 1\.1\.0/ },
    { name: 'a damaged archive', options: { archive: damaged }, reason: 'DIGEST_MISMATCH' },
    { name: 'a patch to another size', options: { archive: undefined, patch: garbage }, reason: 'PATCH_SIZE' },
  ];
  for (const c of cases) {
    const inst = installation('1.0.0', T1);
    await stageUpdate(stageOptions(inst));
    const good = snapshot(inst.update);
    assert.deepEqual(Object.keys(good), ['app.asar', 'asar.key', 'release-keys.json', 'release.json']);
    await assert.rejects(stageUpdate(stageOptions(inst, { clientPath: inst.clientPath, ...c.options })), (err) => {
      assert.equal(err.code, 'KAVREL_STAGE_REFUSED', `${c.name}: ${err.stack}`);
      assert.equal(err.reason, c.reason, `${c.name}: ${err.message}`);
      if (c.message) assert.match(err.message, c.message, c.name);
      return true;
    });
    assert.deepEqual(snapshot(inst.update), good, `${c.name}: the good pair is kept, nothing staged beside it`);
    assert.equal(launch(inst), '1.1.0', c.name);
  }
});

// Killed before each file operation of a signed staging: the folder holds
// no manifest, or the old pair, or the new archive with its statement and
// trust file whole beside the new manifest (the doc's order).
test('a signed staging killed before any one of its file operations leaves no installable wrong set', () => {
  const entry = feed1().releases[0];
  const manifest = Buffer.from(entry.manifest.base64, 'base64');
  const newArchive = fs.readFileSync(archives['1.1.0']);
  let killAt = 1;
  for (;; killAt++) {
    const inst = installation('1.0.0', T1);
    const oldKey = fs.readFileSync(path.join(inst.update, 'asar.key'));
    const options = stageOptions(inst);
    const json = JSON.stringify({ ...options, manifest: undefined, statement: undefined, releaseKeys: undefined });
    const run = spawnSync(process.execPath,
      ['-r', path.join(__dirname, 'fixtures', 'kill-at-fs-op.js'), '-e', `
        const o = JSON.parse(${JSON.stringify(json)});
        Object.assign(o, { manifest: Buffer.from(${JSON.stringify(manifest.toString('base64'))}, 'base64'),
          statement: Buffer.from(${JSON.stringify(options.statement.toString('base64'))}, 'base64'),
          releaseKeys: Buffer.from(${JSON.stringify(T1.toString('base64'))}, 'base64') });
        require(${JSON.stringify(path.join(__dirname, '..'))}).stageUpdate(o).catch((e) => { console.error(e); process.exit(1); });`],
      { env: { ...process.env, KAVREL_KILL_AT: String(killAt) }, encoding: 'utf8', timeout: 60000 });
    // Windows reports no signal for a process killed by itself: its last words.
    const killed = run.signal === 'SIGKILL' || run.stderr.includes('kill-at-fs-op: killing this process');
    if (!killed) assert.equal(run.status, 0, run.stderr);
    const at = (n) => path.join(inst.update, n);
    const key = fs.existsSync(at('asar.key')) ? fs.readFileSync(at('asar.key')) : null;
    if (key && key.equals(manifest)) {
      assert.ok(fs.readFileSync(at('app.asar')).equals(newArchive), `killed at ${killAt}: the new manifest beside another archive`);
      assert.ok(fs.readFileSync(at('release.json')).equals(options.statement), `killed at ${killAt}`);
      assert.ok(fs.readFileSync(at('release-keys.json')).equals(T1), `killed at ${killAt}`);
    } else if (key) {
      assert.ok(key.equals(oldKey), `killed at ${killAt}: a manifest of neither pair`);
      assert.ok(fs.readFileSync(at('app.asar')).equals(fs.readFileSync(archives['1.0.0'])), `killed at ${killAt}: the old manifest beside another archive`);
    }
    fs.rmSync(inst.root, { recursive: true });
    if (!killed) break;
  }
  assert.ok(killAt > 15, `only ${killAt - 1} operations`);
});

// The server's text in messages and results (file: feeds, no keys).
test('what a feed says reaches messages and results bounded and printable, and every refusal has a reason', async () => {
  const inst = installation('1.0.0', null);
  const big = 4 * 1024 * 1024;
  const base = feed1();
  const feedWith = (edit) => {
    const f = JSON.parse(JSON.stringify(base));
    edit(f);
    const d = dir('files', `f${++variants}`);
    fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(d, 'latest.json'), typeof f.raw === 'string' ? f.raw : JSON.stringify(f));
    return pathToFileURL(d).href;
  };
  const longVersion = `1.2.0-${'a'.repeat(big)}`;
  const cases = [
    { name: '4 MiB path', url: feedWith((f) => { f.releases[0].archive.path = `../${'p'.repeat(big)}`; }), reason: 'OUTSIDE_FEED', message: /names "\.\.\/p{100,}\.\.\. \(4194307 characters\)" for release 1\.1\.0's archive/ },
    { name: '4 MiB path inside the folder', url: feedWith((f) => { f.releases[0].archive.path = 'p'.repeat(big); }), reason: 'FEED_INVALID', message: /release 1\.1\.0's archive path is longer than 4096 characters$/ },
    { name: '4 MiB format string', url: feedWith((f) => { f.kavrelFeed = 'x'.repeat(big); }), reason: 'FEED_FORMAT', message: /has format "x+\.\.\. \(4194304 characters\)"; this module reads formats 1 and 2$/, fields: { format: null } },
    { name: 'unprintable text', url: feedWith((f) => { f.releases[0].archive.path = '../evil\u202etxt.exe\u009b31m\u0007'; }), reason: 'OUTSIDE_FEED', message: /names "\.\.\/evil\\u\{202e\}txt\.exe\\u\{9b\}31m\\u\{7\}"/ },
    { name: '100,000 deep', url: feedWith((f) => { f.raw = `{"kavrelFeed": ${'['.repeat(100000)}${']'.repeat(100000)}}`; }), reason: 'FEED_INVALID', message: /not JSON \(or nested too deep\)/ },
  ];
  for (const c of cases) {
    await assert.rejects(check(inst, c.url, { maxFeedBytes: 16 * 1024 * 1024 }), (err) => {
      assert.equal(err.code, 'KAVREL_UPDATE_FAILED', `${c.name}: ${err.stack && err.stack.slice(0, 300)}`);
      assert.equal(err.reason, c.reason, c.name);
      assert.ok(err.message.length < 1000, `${c.name}: a message of ${err.message.length} characters`);
      assert.doesNotMatch(err.message, /[\u0000-\u001f\u007f-\u009f\u202e]/, c.name);
      assert.match(err.message, c.message, c.name);
      for (const [k, v] of Object.entries(c.fields || {})) assert.equal(err[k], v, c.name);
      return true;
    });
  }
  // A 4 MiB prerelease is no version this module offers.
  const url = feedWith((f) => { f.releases.unshift({ ...f.releases[0], version: longVersion }); });
  const update = await check(inst, url, { maxFeedBytes: 16 * 1024 * 1024, prereleases: true });
  assert.equal(update.version, '1.1.0');
});

// Inside Electron, fs takes app.asar for a folder (test/fixtures/asar-fs.js):
// the trust file, the feed state and the archives are read as files.
test('inside Electron, a signed update is checked and staged', async () => {
  const inst = installation('1.0.0', T1);
  const feedUrl = variant(sign.signFeed(feed1(), { signers: [K], trust: T1 }));
  const run = await new Promise((resolve) => {
    execFile(process.execPath,
      ['-r', path.join(__dirname, 'fixtures', 'electron-fs-preload.js'), path.join(__dirname, 'fixtures', 'download-child.js'), JSON.stringify({
        check: { feedUrl, installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update },
        download: { pendingDir: inst.update, installedArchive: inst.installed, clientPath: inst.clientPath },
      })],
      { encoding: 'utf8', timeout: 60000 }, (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr }));
  });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(JSON.parse(run.stdout).result.version, '1.1.0');
  assert.ok(fs.existsSync(path.join(inst.update, 'release.json')));
  assert.ok(fs.existsSync(path.join(inst.update, 'feed-state.json')));
  assert.equal(launch(inst), '1.1.0');
});
