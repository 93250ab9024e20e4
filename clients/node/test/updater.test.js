'use strict';
// createUpdater's events over checkForUpdate and downloadUpdate, rollouts,
// release notes and channels that include each other: feeds signed by the
// real `kavrel-seal publish --release-key`, read as file: URLs, staged for
// and installed by the native kavrel-client. Needs KAVREL_CLIENT and
// KAVREL_SEAL (see scripts/test-node.sh).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync, spawnSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const asar = require('@electron/asar');
const { exe, exitingProgram } = require('./fixtures/programs.js');
const { checkForUpdate, createUpdater } = require('..');

let scratch;
let client;
let seal;
const dir = (...p) => path.join(scratch, ...p);
const archives = {};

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

// kavrel-seal publish, signed, into FEEDDIR (`www` unless given).
function publish(version, channel, extra = [], feedDir = dir('www')) {
  execFileSync(seal, ['publish', '--keyset', dir('keyset.json'), '--asar', archives[version], '--channel', channel, '--out', feedDir,
    '--release-key', dir('release.key'), '--keys', dir('release-keys.json'), ...extra], { encoding: 'utf8' });
}

before(async () => {
  client = tool('KAVREL_CLIENT');
  seal = tool('KAVREL_SEAL');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-updater-'));
  execFileSync(seal, ['keygen', '--out', dir('keyset.json')]);
  execFileSync(seal, ['release-key', '--out', dir('release.key'), '--keys', dir('release-keys.json')]);
  const data = randomBytes(256 * 1024);
  for (const v of ['1.0.0', '1.1.0', '1.2.0-beta.1', '1.2.0']) await pack(v, data);
  fs.writeFileSync(dir('notes.md'), 'Faster start.\r\n\u201cSave as\u201d works again.\u202e\n');
  publish('1.0.0', 'latest');
  publish('1.1.0', 'latest', ['--from', archives['1.0.0'], '--name', 'Kavrel 1.1', '--notes', dir('notes.md')]);
  // The same release offered to half of another channel's installations,
  // and to none but the first one of a hundred.
  publish('1.1.0', 'half', ['--rollout', '50']);
  publish('1.1.0', 'one', ['--rollout', '1']);
  publish('1.2.0-beta.1', 'beta', ['--prereleases']);
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// An installation of `version` that trusts the release key.
let installs = 0;
function installation(version = '1.0.0') {
  const root = dir(`inst-${++installs}`);
  fs.mkdirSync(path.join(root, 'resources'), { recursive: true });
  fs.mkdirSync(path.join(root, 'tmp'));
  fs.copyFileSync(client, path.join(root, `kavrel-client${exe}`));
  fs.chmodSync(path.join(root, `kavrel-client${exe}`), 0o755);
  fs.copyFileSync(dir('keyset.json'), path.join(root, 'kavrel-client.keyset.json'));
  const bin = exitingProgram(path.join(root, 'kavrel'));
  const installed = path.join(root, 'resources', 'app.asar');
  fs.copyFileSync(archives[version], installed);
  const keys = path.join(root, 'keys');
  execFileSync(seal, ['release', '--keyset', dir('keyset.json'), '--asar', installed, '--bin', bin, '--out', keys,
    '--keys', dir('release-keys.json')]);
  const update = path.join(root, 'update');
  fs.mkdirSync(update);
  return { root, installed, keys, update, clientPath: path.join(root, `kavrel-client${exe}`) };
}

function launch(inst) {
  const tmp = path.join(inst.root, 'tmp');
  const run = spawnSync(`./kavrel-client${exe}`,
    ['-method', 'verify-kavrel', '-key', 'keys', '-asar', 'resources/app.asar', '-bin', `kavrel${exe}`, '-next', 'update'],
    { cwd: inst.root, env: { ...process.env, TMPDIR: tmp, TMP: tmp, TEMP: tmp }, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `launch: ${run.stderr}`);
  const got = fs.readFileSync(inst.installed);
  return Object.keys(archives).find((v) => fs.readFileSync(archives[v]).equals(got));
}

const feedUrl = () => pathToFileURL(dir('www')).href;

// An updater for `inst` that records every event it emits.
function updaterFor(inst, extra = {}) {
  const u = createUpdater({ feedUrl: feedUrl(), installedArchive: inst.installed, pendingDir: inst.update, keysDir: inst.keys, clientPath: inst.clientPath, ...extra });
  const events = [];
  for (const name of ['checking-for-update', 'update-available', 'update-not-available', 'download-progress', 'update-downloaded', 'update-cancelled', 'error']) {
    u.on(name, (payload) => events.push([name, payload]));
  }
  return { u, events, names: () => events.map(([n]) => n).filter((n, i, all) => n !== all[i - 1]) };
}

test('the events of a check, a download and a restart into the update, with the release notes', async () => {
  const inst = installation('1.0.0');
  const { u, events, names } = updaterFor(inst);
  const done = await u.checkForUpdatesAndDownload();
  const failed = events.find(([n]) => n === 'error');
  assert.deepEqual(names(), ['checking-for-update', 'update-available', 'download-progress', 'update-downloaded'], failed && failed[1].stack);
  const info = events.find(([n]) => n === 'update-available')[1];
  assert.equal(info.version, '1.1.0');
  assert.equal(info.channel, 'latest');
  assert.equal(info.releaseName, 'Kavrel 1.1');
  // Line breaks kept, CR LF as LF, the direction override shown, not obeyed.
  assert.equal(info.releaseNotes, 'Faster start.\n\u201cSave as\u201d works again.\\u{202e}\n');
  assert.match(info.releaseDate, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.ok(Math.abs(Date.parse(info.releaseDate) - Date.now()) < 3600e3, info.releaseDate);
  assert.equal(info.stagingPercentage, 100);
  assert.equal(info.kind, 'patch');
  const progress = events.filter(([n]) => n === 'download-progress').map(([, p]) => p);
  const last = progress[progress.length - 1];
  assert.equal(last.percent, 100);
  assert.equal(last.transferred, last.total);
  assert.equal(progress.reduce((n, p) => n + p.delta, 0), last.total);
  assert.ok(progress.every((p, i) => i === 0 || p.percent >= progress[i - 1].percent));
  const downloaded = events.find(([n]) => n === 'update-downloaded')[1];
  assert.equal(downloaded.version, '1.1.0');
  assert.equal(downloaded.downloadedFile, path.join(inst.update, 'app.asar'));
  assert.equal(done.updateInfo.version, '1.1.0');
  assert.equal(done.downloaded.kind, 'patch');
  assert.equal(launch(inst), '1.1.0');

  // Now up to date: no download, and the event says why.
  events.length = 0;
  const again = await u.checkForUpdates();
  assert.equal(again.isUpdateAvailable, false);
  assert.deepEqual(names(), ['checking-for-update', 'update-not-available']);
  assert.deepEqual(events[1][1], { version: '1.1.0', reason: 'UP_TO_DATE', installedVersion: '1.1.0' });

  // autoDownload off: the check alone, then the download when asked.
  const other = installation('1.0.0');
  const manual = updaterFor(other, { autoDownload: false });
  const result = await manual.u.checkForUpdates();
  assert.equal(result.downloadPromise, null);
  assert.deepEqual(manual.names(), ['checking-for-update', 'update-available']);
  // Two calls at once share one download.
  const [a, b] = await Promise.all([manual.u.downloadUpdate(), manual.u.downloadUpdate()]);
  assert.equal(a, b);
  assert.equal(manual.events.filter(([n]) => n === 'update-downloaded').length, 1);
});

test('an error goes to the error listeners, or, with none, rejects the call; never both', async () => {
  const inst = installation('1.0.0');
  const missing = pathToFileURL(dir('no-such-feed')).href;
  const listened = updaterFor(inst, { feedUrl: missing });
  assert.equal(await listened.u.checkForUpdates(), null);
  assert.deepEqual(listened.names(), ['checking-for-update', 'error']);
  assert.equal(listened.events[1][1].code, 'KAVREL_UPDATE_FAILED');

  const bare = createUpdater({ feedUrl: missing, installedArchive: inst.installed, pendingDir: inst.update, keysDir: inst.keys });
  await assert.rejects(bare.checkForUpdates(), (err) => err.code === 'KAVREL_UPDATE_FAILED');
  await assert.rejects(bare.downloadUpdate(), (err) => err.code === 'KAVREL_NO_UPDATE');
  assert.throws(() => createUpdater({ feedURL: missing }), /unknown option feedURL/);
  assert.throws(() => createUpdater({ feedUrl: missing, autoDownload: 'yes' }), TypeError);

  // A download cancelled through the signal: update-cancelled, then the
  // AbortError by the same rule.
  const ac = new AbortController();
  const cancelled = updaterFor(installation('1.0.0'), { signal: ac.signal, autoDownload: false });
  await cancelled.u.checkForUpdates();
  ac.abort();
  assert.equal(await cancelled.u.downloadUpdate(), null);
  assert.deepEqual(cancelled.names(), ['checking-for-update', 'update-available', 'update-cancelled', 'error']);
  assert.equal(cancelled.events[3][1].name, 'AbortError');
});

test('a rollout offers a release to its share of installations, each keeping its one id', async () => {
  const offered = [];
  for (let i = 0; i < 40; i++) {
    const inst = installation('1.0.0');
    const update = await checkForUpdate({ feedUrl: feedUrl(), channel: 'half', installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update });
    const id = fs.readFileSync(path.join(inst.update, 'rollout-id'), 'latin1');
    assert.match(id, /^[0-9a-f]{32}$/);
    // The same installation gets the same answer again, and a channel
    // with no rollout offers it to every installation.
    const again = await checkForUpdate({ feedUrl: feedUrl(), channel: 'half', installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update });
    assert.equal(again === null, update === null);
    assert.equal(fs.readFileSync(path.join(inst.update, 'rollout-id'), 'latin1'), id);
    const all = await checkForUpdate({ feedUrl: feedUrl(), channel: 'latest', installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update });
    assert.equal(all.version, '1.1.0');
    if (update) {
      assert.equal(update.rollout, 50);
      assert.equal(update.channel, 'half');
    }
    offered.push([inst, update !== null]);
  }
  // 40 draws of one half: outside 8 to 32 is a chance below 1 in 10^4.
  const n = offered.filter(([, yes]) => yes).length;
  assert.ok(n >= 8 && n <= 32, `${n} of 40 offered`);
  // The rollout raised (the same release published again): every
  // installation offered it before still is.
  publish('1.1.0', 'half', ['--rollout', '90']);
  let raised = 0;
  for (const [inst, yes] of offered) {
    const update = await checkForUpdate({ feedUrl: feedUrl(), channel: 'half', installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update });
    if (yes) assert.notEqual(update, null);
    if (update) {
      assert.equal(update.rollout, 90);
      raised++;
    }
  }
  assert.ok(raised > n, `${raised} of 40 offered at 90%, ${n} at 50%`);

  // Out of its share, the event form says so.
  let outside = null;
  for (let i = 0; i < 20 && !outside; i++) {
    const inst = installation('1.0.0');
    const { u, events } = updaterFor(inst, { channel: 'one' });
    const r = await u.checkForUpdates();
    if (!r.isUpdateAvailable) outside = events[1];
  }
  assert.deepEqual(outside, ['update-not-available', { version: '1.1.0', reason: 'ROLLOUT', channel: 'one', rollout: 1, installedVersion: '1.0.0' }]);
});

test('installations checking at once draw one rollout id between them', async () => {
  const inst = installation('1.0.0');
  const script = `require(${JSON.stringify(path.join(__dirname, '..'))}).checkForUpdate(${JSON.stringify({
    feedUrl: feedUrl(), channel: 'half', installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update,
  })}).then((u) => console.log(u ? 'offered' : 'not offered'), (e) => { console.log(e.stack); process.exit(1); });`;
  const runs = await Promise.all(Array.from({ length: 6 }, () => new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], (err, stdout) => resolve({ err, out: stdout.trim() }));
  })));
  for (const r of runs) assert.equal(r.err, null, r.out);
  assert.equal(new Set(runs.map((r) => r.out)).size, 1, runs.map((r) => r.out).join(', '));
  assert.deepEqual(fs.readdirSync(inst.update).filter((n) => n.startsWith('rollout-id')), ['rollout-id']);
});

test('channels that include each other: the highest release any of them permits, from the feed that offers it', async () => {
  const feeds = dir('www-channels');
  fs.cpSync(dir('www'), feeds, { recursive: true });
  const url = pathToFileURL(feeds).href;
  const inst = installation('1.0.0');
  const check = (o) => checkForUpdate({ feedUrl: url, installedArchive: inst.installed, keysDir: inst.keys, pendingDir: inst.update, ...o });
  assert.equal((await check({ channels: ['beta', 'latest'], prereleases: true })).version, '1.2.0-beta.1');
  assert.equal((await check({ channels: ['beta', 'latest'] })).version, '1.1.0', 'no prereleases asked for');
  // A release newer than every beta, published to latest only.
  publish('1.2.0', 'latest', [], feeds);
  const both = await check({ channels: ['beta', 'latest'], prereleases: true });
  assert.equal(both.version, '1.2.0');
  assert.equal(both.channel, 'latest');
  assert.equal((await check({ channel: 'beta', prereleases: true })).version, '1.2.0-beta.1');
  // Each feed is verified on its own: a refused one refuses the check.
  fs.copyFileSync(path.join(feeds, 'latest.json'), path.join(feeds, 'beta.json'));
  await assert.rejects(check({ channels: ['beta', 'latest'], prereleases: true }), (err) => err.reason === 'FEED_CHANNEL');
  for (const bad of [{ channels: [] }, { channels: ['beta', 'beta'] }, { channels: ['../x'] }, { channel: 'beta', channels: ['latest'] }]) {
    await assert.rejects(check(bad), TypeError, JSON.stringify(bad));
  }
});
