'use strict';
// A real verify-kavrel launch starts a Node "Kavrel" (fixtures/kavrel-bin.js
// running main.js from an app.asar packed by @electron/asar), which reads
// protected files through the module. Needs KAVREL_CLIENT and KAVREL_SEAL:
// the built kavrel-client and kavrel-seal.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, execFile } = require('node:child_process');
const { createHash, randomBytes } = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { exe, nodeProgram } = require('./fixtures/programs.js');

// The system's text for a missing file or folder (Windows' own, then Wine's).
const NO_SUCH_FILE = process.platform === 'win32'
  ? '(The system cannot find the (file|path) specified\\.|(File|Path) not found\\.)'
  : 'No such file or directory';
// Said in English; the client's own text stays in clientMessage.
const WRONG_CALLER = /^kavrel-client refused the read: only the Kavrel process that kavrel-client started may read protected files/;

function tool(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} must name the built program (see scripts/test-node.sh)`);
  return path.resolve(file);
}

const payloads = {
  text: Buffer.from('Hello from a protected file\n', 'utf8'),
  binary: randomBytes(5 * 1024 * 1024),
  empty: Buffer.alloc(0),
};
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

let scratch;
let launch;
let results;

before(async () => {
  const client = tool('KAVREL_CLIENT');
  const seal = tool('KAVREL_SEAL');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-node-'));
  const dir = (...p) => path.join(scratch, ...p);
  for (const d of ['client', 'app/resources', 'keys', 'next', 'files', 'tmp']) {
    fs.mkdirSync(dir(d), { recursive: true });
  }

  // The client finds its key set beside itself.
  const clientCopy = dir('client', `kavrel-client${exe}`);
  fs.copyFileSync(client, clientCopy);
  fs.chmodSync(clientCopy, 0o755);
  const keyset = dir('client', 'kavrel-client.keyset.json');
  execFileSync(seal, ['keygen', '--out', keyset]);

  const archive = dir('app', 'resources', 'app.asar');
  await asar.createPackage(path.join(__dirname, 'fixtures', 'app'), archive);
  const kavrel = nodeProgram(path.join(__dirname, '..', 'example', 'kavrel.js'), dir('app', 'kavrel'));
  const release = ['--asar', archive, '--bin', kavrel, '--out', dir('keys')];
  execFileSync(seal, ['release', '--keyset', keyset, ...release]);

  const files = {};
  for (const [name, bytes] of Object.entries(payloads)) {
    fs.writeFileSync(dir('files', name), bytes);
    files[name] = dir('files', `${name}.sealed`);
    const args = ['--keyset', keyset, '--in', dir('files', name), '--out', files[name]];
    execFileSync(seal, ['seal', ...args]);
  }
  // Damaged protected files; a short one reads like a token still being
  // written.
  const sealedText = fs.readFileSync(files.text);
  const flipped = Buffer.from(sealedText);
  flipped[flipped.length - 1] ^= 1;
  const damaged = { flipped, truncated: sealedText.subarray(0, 100) };
  for (const [name, bytes] of Object.entries(damaged)) {
    damaged[name] = dir('files', `${name}.sealed`);
    fs.writeFileSync(damaged[name], bytes);
  }

  const plan = { clientPath: clientCopy, files, damaged };
  fs.writeFileSync(dir('plan.json'), JSON.stringify(plan));
  launch = await new Promise((resolve) =>
    execFile(
      clientCopy,
      ['-method', 'verify-kavrel', '-key', dir('keys'), '-asar', archive,
        '-bin', kavrel, '-next', dir('next')],
      {
        env: {
          ...process.env,
          // The client's temporary folder: TMPDIR on POSIX, TMP on Windows.
          TMPDIR: dir('tmp'),
          TMP: dir('tmp'),
          TEMP: dir('tmp'),
          KAVREL_PLAN: dir('plan.json'),
          KAVREL_RESULT: dir('result.json'),
          KAVREL_NODE_MODULE: path.join(__dirname, '..', 'index.js'),
          KAVREL_ASAR_MODULE: require.resolve('@electron/asar'),
        },
        timeout: 60000,
      },
      (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stderr })
    )
  );
  results = JSON.parse(fs.readFileSync(dir('result.json'), 'utf8'));
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('the launch starts Kavrel with its token and cleans up', () => {
  assert.equal(launch.status, 0, launch.stderr);
  assert.equal(results.crashed, undefined, results.crashed);
  assert.equal(results.argv[0], '--token');
  assert.equal(path.dirname(results.argv[1]), path.join(scratch, 'tmp'));
  assert.deepEqual(fs.readdirSync(path.join(scratch, 'tmp')), [], 'token removed');
});

test('Kavrel reads text, 5 MiB binary and empty payloads byte for byte', () => {
  for (const [name, bytes] of Object.entries(payloads)) {
    const got = results.reads[name];
    assert.equal(got.ok, true, `${name}: ${got.message}`);
    const out = fs.readFileSync(path.join(scratch, 'files', `${name}.sealed.out`));
    assert.ok(out.equals(bytes), `${name}: payload differs`);
  }
});

test('20 concurrent reads all get their payloads', () => {
  assert.equal(results.concurrent.length, 20);
  results.concurrent.forEach((got, i) => {
    assert.equal(got.ok, true, `read ${i}: ${got.message}`);
    assert.equal(got.sha256, sha256(i % 2 ? payloads.text : payloads.binary), `read ${i}`);
  });
});

test('a process other than the launched Kavrel is refused at once; a worker thread in it reads', () => {
  assert.deepEqual(results.worker, { ok: true, size: payloads.text.length });
  const { message, ...rest } = results.other;
  assert.deepEqual(rest, { ok: false, code: 'KAVREL_REFUSED', reason: 'NOT_LAUNCHED_KAVREL', attempts: 1 });
  assert.match(message, WRONG_CALLER);
});

test('damaged protected files are refused at once, with the client\'s own text', () => {
  // A short file reads like a token not yet whole, so the token is checked
  // alone and the file read once more: three runs.
  const want = {
    flipped: { message: 'cipher: message authentication failed', attempts: 1 },
    truncated: { message: 'sealed file too short', attempts: 3 },
  };
  for (const [name, { message, attempts }] of Object.entries(want)) {
    const got = results.damaged[name];
    assert.deepEqual(
      {
        code: got.code,
        reason: got.reason,
        message: got.message,
        exitCode: got.exitCode,
        attempts: got.attempts,
        timedOut: got.timedOut,
      },
      { code: 'KAVREL_REFUSED', reason: 'FILE_DAMAGED', message, exitCode: 2, attempts,
        timedOut: undefined },
      name
    );
  }
});

test('a token written late (too short, then unsigned, then whole) is retried, then served', () => {
  const got = results.late;
  assert.equal(got.ok, true, got.message);
  assert.equal(got.sha256, sha256(payloads.text));
  // Both times are Kavrel's performance.now(): served only once the whole
  // token was being written.
  assert.ok(got.end >= got.wholeFrom, `served at ${got.end} ms, the whole token written at ${got.wholeFrom} ms`);
});

test('a token that never appears gives up after timeoutMs, and not much later', () => {
  const got = results.never;
  assert.equal(got.code, 'KAVREL_REFUSED');
  assert.equal(got.reason, 'TOKEN_NOT_READY');
  assert.equal(got.timedOut, true);
  assert.match(got.message, /^the launch token .*\.never was not ready after \d+ ms \(timeoutMs 1000\): /);
  assert.match(got.clientMessage, new RegExp(`^open .*\\.never: ${NO_SUCH_FILE}$`));
  assert.ok(got.attempts > 1, `${got.attempts} attempts`);
  // The module's deadline and its waitedMs are on one clock (performance.now).
  assert.ok(got.waitedMs >= 1000, `waited ${got.waitedMs} ms`);
  // Measured around the call in the same process, on the same clock: it
  // started first, so only early timers can make it short, by a little. The
  // upper bound is one backoff and one client run on a loaded machine.
  assert.ok(got.ms >= 1000 - 20, `gave up after ${got.ms} ms`);
  assert.ok(got.ms <= 1000 + 10000, `gave up after ${got.ms} ms`);
});

// A restart through relaunch() into an installation whose launch refuses (a
// `--dir` build never released: no keys/): nobody reads that launch's
// stderr, so it leaves its report in the pending folder, and the next start
// gets it once from lastLaunchFailure().
test('a refused restart leaves its stop report for lastLaunchFailure(), read once', async (t) => {
  const { launchArgs, lastLaunchFailure } = require('..');
  const seal = tool('KAVREL_SEAL');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-refused-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'resources'));
  fs.mkdirSync(path.join(dir, 'update'));
  fs.copyFileSync(tool('KAVREL_CLIENT'), path.join(dir, `kavrel-client${exe}`));
  fs.chmodSync(path.join(dir, `kavrel-client${exe}`), 0o755);
  execFileSync(seal, ['keygen', '--out', path.join(dir, 'kavrel-client.keyset.json')]);
  await asar.createPackage(path.join(__dirname, 'fixtures', 'app'), path.join(dir, 'resources', 'app.asar'));
  fs.copyFileSync(path.join(__dirname, '..', 'example', 'kavrel.js'), path.join(dir, 'kavrel'));
  const args = launchArgs({ execPath: path.join(dir, 'kavrel'), resourcesPath: path.join(dir, 'resources') });
  const run = (env) => new Promise((resolve) => {
    execFile(path.join(dir, `kavrel-client${exe}`), args, { env: { ...process.env, ...env } },
      (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stderr }));
  });
  const pendingDir = path.join(dir, 'update');

  // Started from a shortcut (no relaunch): stderr alone, as before.
  const plain = await run({});
  assert.equal(plain.status, 2);
  assert.match(plain.stderr, new RegExp(`^panic: open .*asar\\.key: ${NO_SUCH_FILE}\n`));
  assert.equal(lastLaunchFailure({ pendingDir }), null);

  const before = Date.now() - 2000;
  const relaunched = await run({ KAVREL_RELAUNCH_FROM: String(process.pid) });
  assert.equal(relaunched.stderr, plain.stderr, 'stderr stays as it was');
  const got = lastLaunchFailure({ pendingDir });
  assert.equal(got.report, plain.stderr);
  const opened = `open ${path.join(dir, 'keys', 'asar.key')}: `;
  assert.ok(got.message.startsWith(opened), got.message);
  assert.match(got.message.slice(opened.length), new RegExp(`^${NO_SUCH_FILE}$`));
  assert.equal(got.file, null);
  assert.ok(got.at.getTime() >= before, String(got.at));
  assert.equal(lastLaunchFailure({ pendingDir }), null, 'read once');
  assert.deepEqual(fs.readdirSync(pendingDir), []);

  // What is at the name but not a report the client wrote is removed
  // unread, and what it leads to stays.
  const outside = path.join(dir, 'outside.txt');
  fs.writeFileSync(outside, 'panic: not a report\n');
  const report = path.join(pendingDir, 'launch-failure.txt');
  const planted = [
    ['a symbolic link', () => fs.symlinkSync(outside, report)],
    ['a hard link', () => fs.linkSync(outside, report)],
    ['a folder', () => fs.mkdirSync(report)],
    // Windows has no FIFOs.
    ...(process.platform === 'win32' ? [] : [['a FIFO', () => execFileSync('mkfifo', [report])]]),
    ['a file larger than any report', () => fs.writeFileSync(report, Buffer.alloc(64 * 1024 + 1, 0x61))],
  ];
  for (const [what, plant] of planted) {
    plant();
    assert.equal(lastLaunchFailure({ pendingDir }), null, what);
    assert.deepEqual(fs.readdirSync(pendingDir), [], what);
    assert.equal(fs.readFileSync(outside, 'utf8'), 'panic: not a report\n', what);
  }
  assert.equal(lastLaunchFailure({ pendingDir: path.join(dir, 'no-such-folder') }), null);
});
