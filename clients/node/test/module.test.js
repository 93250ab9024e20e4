'use strict';
// The parts of the module that need no built client.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { inspect } = require('node:util');
const { tokenPathFromArgv, readProtectedFile, createClient } = require('..');

test('tokenPathFromArgv takes the value after --token', () => {
  const cases = [
    [['kavrel', '--token', '/tmp/t'], '/tmp/t'],
    [['kavrel', '--flag', '--token', 'C:\\Temp\\t x', 'more'], 'C:\\Temp\\t x'],
    [['kavrel', '--token=/tmp/t'], '/tmp/t'],
  ];
  for (const [argv, want] of cases) assert.equal(tokenPathFromArgv(argv), want, argv.join(' '));
});

test('tokenPathFromArgv without a token value throws KAVREL_NO_TOKEN, saying how to start Kavrel', () => {
  const message = /^Kavrel was started directly, not through kavrel-client .* -method verify-kavrel -key keys -asar resources\/app.asar -bin EXECUTABLE -next update/;
  for (const argv of [[], ['kavrel'], ['kavrel', '--token'], ['kavrel', '--token=']]) {
    assert.throws(() => tokenPathFromArgv(argv), { code: 'KAVREL_NO_TOKEN', message }, argv.join(' '));
  }
});

test('createClient puts the client beside the running executable by default', () => {
  const name = process.platform === 'win32' ? 'kavrel-client.exe' : 'kavrel-client';
  const client = createClient({ tokenPath: 't' });
  assert.equal(client.clientPath, path.join(path.dirname(process.execPath), name));
  assert.equal(client.tokenPath, 't');
});

test('a client that cannot be started rejects with its system error, saying where it looked', async () => {
  const clientPath = path.join(__dirname, 'no-such-client');
  await assert.rejects(readProtectedFile('f', { clientPath, tokenPath: 't' }), {
    code: 'ENOENT',
    message: `no kavrel-client at ${clientPath} (spawn ${clientPath} ENOENT): outside an installation or ` +
      'the development loop (kavrel-dev), pass clientPath to createClient',
  });
});

test('a misspelt option is refused, with the known ones named', async () => {
  const known = 'clientPath, tokenPath, timeoutMs, runTimeoutMs, maxBuffer';
  assert.throws(() => createClient({ tokenpath: 't' }),
    { name: 'TypeError', message: `unknown option tokenpath; the options are ${known}, maxConcurrent` });
  assert.throws(() => createClient({ tokenPath: 't', timeoutMS: 5, maxconcurrent: 2 }),
    { name: 'TypeError', message: `unknown options timeoutMS, maxconcurrent; the options are ${known}, maxConcurrent` });
  await assert.rejects(readProtectedFile('f', { tokenPath: 't', timeoutMS: 5 }),
    { name: 'TypeError', message: `unknown option timeoutMS; the options are ${known}` });
  await assert.rejects(createClient({ tokenPath: 't' }).readProtectedFile('f', { maxConcurrent: 2 }),
    { name: 'TypeError', message: /^unknown option maxConcurrent/ });
});

test('readProtectedFile wants a file and a token path', async () => {
  await assert.rejects(readProtectedFile('f', {}), TypeError);
  await assert.rejects(readProtectedFile('', { tokenPath: 't' }), TypeError);
});

// The rest runs test/fixtures/fake-client.js in the client's place: each
// "protected file" is a JSON plan of what the client does (see that file).
const fs = require('node:fs');
const os = require('node:os');
const { performance } = require('node:perf_hooks');

const { scriptProgram, nodeProgram } = require('./fixtures/programs.js');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-module-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
const fakeClient = scriptProgram(path.join(__dirname, 'fixtures', 'fake-client.js'), path.join(scratch, 'fake-client'));
// A path as a pattern that matches it literally (a Windows path has \).
const literally = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
let planCount = 0;
function plan(behaviour) {
  const file = path.join(scratch, `plan-${planCount++}.json`);
  fs.writeFileSync(file, JSON.stringify(behaviour));
  return file;
}
const runsOf = (file) => fs.readFileSync(`${file}.runs`, 'utf8').split('\n').filter(Boolean).length;
const report = (text) => ({ stderr: `panic: ${text}\n\nkavrel-client: stopped, method="verify-file"\n`, status: 2 });
const NOT_LAUNCHED = '验证Kavrel失败,客户端可能已经被非法修改!!';

test('options of the wrong type or out of range are refused before any run', async () => {
  const file = plan({ stdout: 'x' });
  const base = { clientPath: fakeClient, tokenPath: plan({}) };
  const cases = [
    [{ timeoutMs: NaN }, RangeError],
    [{ timeoutMs: Infinity }, RangeError],
    [{ timeoutMs: -1 }, RangeError],
    [{ timeoutMs: '100' }, TypeError],
    [{ runTimeoutMs: 0 }, RangeError],
    [{ runTimeoutMs: null }, TypeError],
    // Past what a Node timer holds, which would fire after 1 ms.
    [{ runTimeoutMs: 2 ** 31 }, RangeError],
    [{ timeoutMs: 2 ** 31 }, RangeError],
    [{ maxBuffer: -1 }, RangeError],
    [{ maxBuffer: 1.5 }, RangeError],
    [{ maxBuffer: 10n }, TypeError],
    [{ clientPath: 5 }, TypeError],
    [{ tokenPath: '' }, TypeError],
  ];
  for (const [opts, type] of cases) {
    await assert.rejects(readProtectedFile(file, { ...base, ...opts }), type, inspect(opts));
  }
  for (const opts of [{ runTimeoutMs: 2 ** 31 }, { timeoutMs: 2 ** 31 }]) {
    await assert.rejects(createClient({ ...base, ...opts }).readProtectedFile(file), RangeError, inspect(opts));
  }
  assert.equal(fs.existsSync(`${file}.runs`), false, 'the client was run');
  await assert.rejects(readProtectedFile(file, null), TypeError);
  for (const [maxConcurrent, type] of [[0, RangeError], [2.5, RangeError], ['2', TypeError]]) {
    assert.throws(() => createClient({ clientPath: fakeClient, maxConcurrent }), type, String(maxConcurrent));
  }
  // A valid set reads.
  assert.equal((await readProtectedFile(file, { ...base, timeoutMs: 0, maxBuffer: 10 })).toString(), 'x');
  const longest = { timeoutMs: 2 ** 31 - 1, runTimeoutMs: 2 ** 31 - 1 };
  assert.equal((await readProtectedFile(file, { ...base, ...longest })).toString(), 'x');
});

test('refusals carry a stable reason beside the client\'s own text', async () => {
  const tokenPath = plan({}); // a whole token: the check on it alone passes
  const cases = [
    ['key set unusable: open /opt/k/kavrel-client.keyset.json: No such file or directory', 'KEY_SET_UNUSABLE'],
    [NOT_LAUNCHED, 'NOT_LAUNCHED_KAVREL'],
    ['cipher: message authentication failed', 'FILE_DAMAGED'],
    ['sealed file too short', 'FILE_DAMAGED'],
    ['inner blob too short', 'FILE_DAMAGED'],
    [`open ${tokenPath}: not a regular file`, 'TOKEN_UNUSABLE'],
    ['缺少必须参数 in 或 token', 'CLIENT_FAILED'],
  ];
  for (const [text, reason] of cases) {
    // Another caller is told so in English; the client's text says it may
    // have been tampered with.
    const message = reason === 'NOT_LAUNCHED_KAVREL'
      ? new RegExp(`^kavrel-client refused the read: only the Kavrel process that kavrel-client started may read protected files, and the launch token names another process than this one \\(${process.pid}\\)`)
      : text;
    await assert.rejects(
      readProtectedFile(plan(report(text)), { clientPath: fakeClient, tokenPath }),
      { code: 'KAVREL_REFUSED', reason, message, clientMessage: text, exitCode: 2 },
      text
    );
  }
  // The protected file itself missing: FILE_UNREADABLE.
  const file = plan({});
  fs.writeFileSync(file, JSON.stringify(report(`open ${file}: No such file or directory`)));
  await assert.rejects(readProtectedFile(file, { clientPath: fakeClient, tokenPath }), {
    reason: 'FILE_UNREADABLE',
  });
});

test('a path the client escaped in its report still gives the reason', async () => {
  // A tab, an override and a backslash before "u{": the client writes them
  // as \u{9}, \u{202e} and \u{5c}.
  // Windows allows neither a tab nor a backslash in a name: the override
  // alone there.
  const [odd, written] = process.platform === 'win32'
    ? ['odd\u202eu{', 'odd\\u{202e}u{']
    : ['odd\t\u202e\\u{', 'odd\\u{9}\\u{202e}\\u{5c}u{'];
  const file = path.join(scratch, `${odd}.json`);
  const tokenPath = path.join(scratch, `${odd}.token`);
  fs.writeFileSync(tokenPath, JSON.stringify({}));
  const cases = [
    [`open ${path.join(scratch, written)}.json: No such file or directory`, 'FILE_UNREADABLE'],
    [`open ${path.join(scratch, written)}.token: not a regular file`, 'TOKEN_UNUSABLE'],
  ];
  for (const [text, reason] of cases) {
    fs.writeFileSync(file, JSON.stringify(report(text)));
    await assert.rejects(readProtectedFile(file, { clientPath: fakeClient, tokenPath }),
      { code: 'KAVREL_REFUSED', reason, clientMessage: text }, text);
  }
});

test('attempts counts every client run, the token checks too', async () => {
  // Neither the file nor the token is ever whole: file, token, file, token, ...
  const tokenPath = plan(report('sealed file too short'));
  const file = plan(report('sealed file too short'));
  const err = await readProtectedFile(file, { clientPath: fakeClient, tokenPath, timeoutMs: 300 }).catch((e) => e);
  assert.equal(err.reason, 'TOKEN_NOT_READY');
  assert.equal(err.attempts, runsOf(file) + runsOf(tokenPath));
  assert.equal(runsOf(file), runsOf(tokenPath));
});

test('a token that never becomes ready gives up after timeoutMs and says so', async () => {
  const tokenPath = path.join(scratch, 'no-such-token');
  const file = plan(report(`open ${tokenPath}: No such file or directory`));
  const timeoutMs = 500;
  const start = performance.now();
  const err = await readProtectedFile(file, { clientPath: fakeClient, tokenPath, timeoutMs }).catch((e) => e);
  const ms = performance.now() - start;
  assert.equal(err.code, 'KAVREL_REFUSED');
  assert.equal(err.reason, 'TOKEN_NOT_READY');
  assert.equal(err.timedOut, true);
  assert.match(err.message, new RegExp(
    `^the launch token ${literally(tokenPath)} was not ready after \\d+ ms \\(timeoutMs 500\\): open ${literally(tokenPath)}: No such`));
  assert.equal(err.clientMessage, `open ${tokenPath}: No such file or directory`);
  // The module's own measure, on the clock of its deadline.
  assert.ok(err.waitedMs >= timeoutMs, `waited ${err.waitedMs} ms`);
  // This test's clock started earlier than the module's, so it can only be
  // later; the tolerance covers timers that fire a little early. The upper
  // bound: one last backoff and one client run, on a loaded machine.
  assert.ok(ms >= timeoutMs - 20, `gave up after ${ms} ms`);
  assert.ok(ms <= timeoutMs + 10000, `gave up after ${ms} ms`);
});

test('a client that hangs is killed and the read rejects with its own code', async () => {
  const file = plan({ hang: true });
  const start = performance.now();
  const err = await readProtectedFile(file, { clientPath: fakeClient, tokenPath: plan({}), runTimeoutMs: 300 })
    .catch((e) => e);
  const ms = performance.now() - start;
  assert.equal(err.code, 'KAVREL_CLIENT_TIMEOUT');
  assert.match(err.message, /did not end within 300 ms and was killed/);
  assert.ok(ms >= 300 - 20 && ms <= 300 + 10000, `settled after ${ms} ms`);
});

test('a client that leaves a process holding its output does not hold the read', async () => {
  // Windows has no shell script: the same as a Node process (see the fixture).
  const script = path.join(scratch, 'leaves-a-child.sh');
  const client = process.platform === 'win32'
    ? nodeProgram(path.join(__dirname, 'fixtures', 'leaves-a-child.js'), path.join(scratch, 'leaves-a-child'))
    : (fs.writeFileSync(script, '#!/bin/sh\nsleep 5\n', { mode: 0o755 }), script);
  const start = performance.now();
  await assert.rejects(
    readProtectedFile('f', { clientPath: client, tokenPath: 't', runTimeoutMs: 200 }),
    { code: 'KAVREL_CLIENT_TIMEOUT' }
  );
  assert.ok(performance.now() - start < 4000, 'waited for the orphan to end');
});

test('a client caps its runs in flight', async () => {
  const running = path.join(scratch, 'running');
  fs.mkdirSync(running);
  const client = createClient({ clientPath: fakeClient, tokenPath: plan({}), maxConcurrent: 3 });
  assert.equal(client.maxConcurrent, 3);
  const file = plan({ stdout: 'payload', sleepMs: 150, running });
  const got = await Promise.all(Array.from({ length: 9 }, () => client.readProtectedFile(file)));
  assert.ok(got.every((b) => b.toString() === 'payload'));
  const seen = fs.readFileSync(`${running}.seen`, 'utf8').split('\n').filter(Boolean).map(Number);
  assert.equal(seen.length, 9);
  assert.ok(Math.max(...seen) <= 3, `seen at once: ${seen}`);
});

test('Node\'s own failures pass through with the runs counted', async () => {
  const file = plan({ stdout: 'x'.repeat(100) });
  await assert.rejects(
    readProtectedFile(file, { clientPath: fakeClient, tokenPath: plan({}), maxBuffer: 10 }),
    { code: 'ERR_CHILD_PROCESS_STDIO_MAXBUFFER', attempts: 1 }
  );
});
