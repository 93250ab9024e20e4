'use strict';
// Reads Kavrel's protected files through kavrel-client from Electron's main
// process (or plain Node). No runtime dependencies.

const { execFile } = require('node:child_process');
const { constants: bufferConstants } = require('node:buffer');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { isInsideArchive, withArchiveCopy } = require('./asar-read.js');
const { relaunch, launchArgs, handlerArgs, lastLaunchFailure } = require('./relaunch.js');
const { confirmStart, rollbackReport } = require('./whole-release.js');
const { appArgs, findTokenPath } = require('./app-args.js');
const { readArchiveVersion, compareVersions } = require('./asar-version.js');
const { createStageUpdate } = require('./stage-update.js');
const { createCheckForUpdate, findUpdateOf } = require('./update-feed.js');
const { createDownloadUpdate } = require('./download.js');
const { createUpdaterFactory } = require('./updater.js');

const DEFAULT_TIMEOUT_MS = 2000;
const DEFAULT_RUN_TIMEOUT_MS = 30000;
const DEFAULT_MAX_CONCURRENT = 4;
const FIRST_BACKOFF_MS = 10;
// Node's timers hold at most this many milliseconds; a longer delay would
// fire after 1 ms.
const MAX_DELAY_MS = 2147483647;
const MAX_BACKOFF_MS = 100;

// The caller check's own text (verify-file): the token names another process.
const NOT_LAUNCHED = '验证Kavrel失败,客户端可能已经被非法修改!!';

function tokenPathFromArgv(argv = process.argv) {
  const tokenPath = findTokenPath(argv);
  if (tokenPath !== undefined) return tokenPath;
  const err = new Error(
    'Kavrel was started directly, not through kavrel-client (no --token PATH among its ' +
      'arguments), so it cannot read its protected files. Start it with the shortcut the ' +
      'installer made, or from the installation folder: kavrel-client -method verify-kavrel ' +
      '-key keys -asar resources/app.asar -bin EXECUTABLE -next update (relaunch() does that).'
  );
  err.code = 'KAVREL_NO_TOKEN';
  throw err;
}

function defaultClientPath() {
  const name = process.platform === 'win32' ? 'kavrel-client.exe' : 'kavrel-client';
  return path.join(path.dirname(process.execPath), name);
}

// The installed layout (relaunch.js's launchArgs): keys\ and update\ beside
// the executable.
function defaultKeysDir() {
  return path.join(path.dirname(process.execPath), 'keys');
}

function defaultPendingDir() {
  return path.join(path.dirname(process.execPath), 'update');
}

function checkPath(name, value) {
  if (typeof value !== 'string') throw new TypeError(`${name} must be a string, not ${typeof value}`);
  if (value === '') throw new TypeError(`${name} must be a non-empty path`);
}

// A number that must be finite and at least `min`; `integer` when it counts.
function checkNumber(name, value, min, integer = false) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number, not ${typeof value}`);
  if (!Number.isFinite(value) || value < min || (integer && !Number.isInteger(value))) {
    const what = integer ? 'an integer' : 'a finite number';
    throw new RangeError(`${name} must be ${what} of at least ${min}, not ${value}`);
  }
}

// A delay in milliseconds: a number of at least `min` that a timer can hold.
function checkDelay(name, value, min) {
  checkNumber(name, value, min);
  if (value > MAX_DELAY_MS) {
    throw new RangeError(`${name} must be at most ${MAX_DELAY_MS} ms, not ${value}`);
  }
}

// At most `max` client runs at once; the others wait their turn in order.
function createLimiter(max) {
  let running = 0;
  const waiting = [];
  return async function limit(task) {
    if (running >= max) await new Promise((resolve) => waiting.push(resolve));
    running++;
    try {
      return await task();
    } finally {
      running--;
      if (waiting.length > 0) waiting.shift()();
    }
  };
}

// The client's stop report starts with "panic: MESSAGE".
function firstLine(stderr) {
  const line = stderr.split(/\r?\n/, 1)[0];
  return line.startsWith('panic: ') ? line.slice('panic: '.length) : line;
}

// One client run, bounded by runTimeoutMs: a client that hangs is killed and
// the run settles at once (a process it left behind may hold the pipes open,
// so the end of output is not waited for).
function runClient(clientPath, file, tokenPath, maxBuffer, runTimeoutMs) {
  const args = ['-method', 'verify-file', '-in', file, '-token', tokenPath];
  return runClientArgs(clientPath, args, maxBuffer, runTimeoutMs);
}

function runClientArgs(clientPath, args, maxBuffer, runTimeoutMs) {
  return new Promise((resolve) => {
    let timer;
    const child = execFile(
      clientPath,
      args,
      { encoding: 'buffer', maxBuffer, windowsHide: true, shell: false },
      (error, stdout, stderr) => {
        clearTimeout(timer);
        resolve({ error, stdout, stderr: stderr.toString('utf8') });
      }
    );
    timer = setTimeout(() => {
      child.kill('SIGKILL');
      child.stdout.destroy();
      child.stderr.destroy();
      const err = new Error(
        `kavrel-client did not end within ${runTimeoutMs} ms and was killed: ${clientPath}`
      );
      err.code = 'KAVREL_CLIENT_TIMEOUT';
      err.runTimeoutMs = runTimeoutMs;
      resolve({ error: err, stdout: Buffer.alloc(0), stderr: '', hung: true });
    }, runTimeoutMs);
    // execFile always gives the child a stdin pipe; the client reads nothing
    // from it, so it gets end of input at once.
    child.stdin.end();
  });
}

const TOKEN_NOT_READY = ['sealed file too short', 'crypto/rsa: verification error'];
const DAMAGED = [
  ...TOKEN_NOT_READY,
  'cipher: message authentication failed',
  'inner blob too short',
];

function isNotRegular(tokenPath) {
  try {
    return !fs.statSync(tokenPath).isFile();
  } catch {
    return false;
  }
}

// A path as the client writes it in a stop report's line: what could end or
// reorder the line as \u{HEX}, and a backslash that would start "u{" or "x{"
// as \u{5c}.
function asReported(text) {
  return text.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]|\\(?=[ux]\{)/g,
    (c) => `\\u{${c.codePointAt(0).toString(16)}}`);
}

// The launch writes the token after Kavrel has started, so a read may find
// it missing, part-written (too short) or not yet whole (its signature
// fails): those are worth another attempt.
function isTokenNotReady(message, tokenPath) {
  if (message.startsWith(`open ${asReported(tokenPath)}: `)) {
    return !message.includes('not a regular file') && !isNotRegular(tokenPath);
  }
  return TOKEN_NOT_READY.includes(message);
}

// The stable reason of a final refusal, from the client's first line.
function reasonOf(message, file, tokenPath) {
  if (message.startsWith('key set unusable: ')) return 'KEY_SET_UNUSABLE';
  if (message === NOT_LAUNCHED) return 'NOT_LAUNCHED_KAVREL';
  if (message.startsWith(`open ${asReported(tokenPath)}: `)) return 'TOKEN_UNUSABLE';
  if (DAMAGED.includes(message) || message.includes('too large to hold in memory')) {
    return 'FILE_DAMAGED';
  }
  if (/^(open|read|stat|GetFileAttributesEx) /.test(message) && message.includes(asReported(file))) {
    return 'FILE_UNREADABLE';
  }
  return 'CLIENT_FAILED';
}

// The client's text for another caller says the client may have been
// tampered with; what happened is that another process asked.
function notLaunchedMessage() {
  return (
    'kavrel-client refused the read: only the Kavrel process that kavrel-client started ' +
    `may read protected files, and the launch token names another process than this one ` +
    `(${process.pid}). A child process, a utility process and a renderer are processes of ` +
    'their own; worker_threads Workers run inside their process and may read. Read in ' +
    "Kavrel's main process."
  );
}

function refusal(message, stderr, fields) {
  const err = new Error(fields.reason === 'NOT_LAUNCHED_KAVREL' ? notLaunchedMessage() : message);
  err.code = 'KAVREL_REFUSED';
  err.clientMessage = firstLine(stderr);
  err.stderr = stderr;
  err.exitCode = 2;
  return Object.assign(err, fields);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const READ_OPTIONS = ['clientPath', 'tokenPath', 'timeoutMs', 'runTimeoutMs', 'maxBuffer'];

// A misspelt option (tokenpath, timeoutMS) would silently give the default.
function checkKnown(options, known) {
  const unknown = Object.keys(options).filter((k) => !known.includes(k));
  if (unknown.length > 0) {
    throw new TypeError(`unknown option${unknown.length > 1 ? 's' : ''} ${unknown.join(', ')}; the options are ${known.join(', ')}`);
  }
}

function checkOptions(file, o) {
  checkPath('file', file);
  checkPath('clientPath', o.clientPath);
  if (o.tokenPath === undefined) {
    throw new TypeError('tokenPath must be a non-empty path (see tokenPathFromArgv)');
  }
  checkPath('tokenPath', o.tokenPath);
  checkDelay('timeoutMs', o.timeoutMs, 0);
  checkDelay('runTimeoutMs', o.runTimeoutMs, 1);
  checkNumber('maxBuffer', o.maxBuffer, 0, true);
}

async function read(file, options, limit) {
  const o = {
    clientPath: defaultClientPath(),
    timeoutMs: DEFAULT_TIMEOUT_MS,
    runTimeoutMs: DEFAULT_RUN_TIMEOUT_MS,
    maxBuffer: bufferConstants.MAX_LENGTH,
  };
  checkKnown(options, READ_OPTIONS);
  for (const [k, v] of Object.entries(options)) if (v !== undefined) o[k] = v;
  checkOptions(file, o);
  if (isInsideArchive(file)) return withArchiveCopy(file, (copy) => readFile(copy, o, limit));
  return readFile(file, o, limit);
}

async function readFile(file, o, limit) {
  const { clientPath, tokenPath, timeoutMs, runTimeoutMs, maxBuffer } = o;

  let attempts = 0;
  let started; // when the first run started: the token wait is counted from there
  const run = (protectedFile) =>
    limit(() => {
      attempts++;
      if (started === undefined) started = performance.now();
      return runClient(clientPath, protectedFile, tokenPath, maxBuffer, runTimeoutMs);
    });
  let backoff = FIRST_BACKOFF_MS;
  let tokenWhole = false;
  for (;;) {
    const { error, stdout, stderr } = await run(file);
    if (!error) return stdout;
    if (error.code !== 2) {
      // Not a stop report: the client could not be started, hung, was
      // killed or wrote more than maxBuffer.
      if (error.code === 'ENOENT' && error.syscall?.startsWith('spawn')) {
        error.message = `no kavrel-client at ${clientPath} (${error.message}): outside an installation or ` +
          'the development loop (kavrel-dev), pass clientPath to createClient';
      }
      error.stderr = stderr;
      error.attempts = attempts;
      throw error;
    }
    const message = firstLine(stderr);
    if (!isTokenNotReady(message, tokenPath) || tokenWhole) {
      throw refusal(message, stderr, { attempts, reason: reasonOf(message, file, tokenPath) });
    }
    // A damaged protected file gives the same two texts as a token that is
    // not whole yet. The client run on the token alone tells them apart: it
    // passes exactly when the token is whole and names this process, and a
    // whole token stays whole.
    if (!message.startsWith('open ')) {
      const probe = await run(tokenPath);
      if (!probe.error) {
        // Whole by now; the next attempt shows whether the file is at fault.
        tokenWhole = true;
        continue;
      }
      if (probe.error.code !== 2) {
        probe.error.stderr = probe.stderr;
        probe.error.attempts = attempts;
        throw probe.error;
      }
    }
    const waited = performance.now() - started;
    if (waited >= timeoutMs) {
      const ms = Math.round(waited);
      throw refusal(
        `the launch token ${tokenPath} was not ready after ${ms} ms ` +
          `(timeoutMs ${timeoutMs}): ${message}`,
        stderr,
        { attempts, reason: 'TOKEN_NOT_READY', timedOut: true, waitedMs: waited }
      );
    }
    await sleep(Math.min(backoff, timeoutMs - waited));
    backoff = Math.min(backoff * 2, MAX_BACKOFF_MS);
  }
}

// Plain readProtectedFile calls share one limit per client path.
const sharedLimits = new Map();

function readProtectedFile(file, options = {}) {
  if (options === null || typeof options !== 'object') {
    return Promise.reject(new TypeError('options must be an object'));
  }
  const clientPath = options.clientPath === undefined ? defaultClientPath() : options.clientPath;
  let limit = sharedLimits.get(clientPath);
  if (!limit) {
    limit = createLimiter(DEFAULT_MAX_CONCURRENT);
    sharedLimits.set(clientPath, limit);
  }
  return read(file, options, limit);
}

function createClient(options = {}) {
  checkKnown(options, [...READ_OPTIONS, 'maxConcurrent']);
  const {
    clientPath = defaultClientPath(),
    tokenPath,
    maxConcurrent = DEFAULT_MAX_CONCURRENT,
    ...defaults
  } = options;
  checkPath('clientPath', clientPath);
  if (tokenPath !== undefined) checkPath('tokenPath', tokenPath);
  checkNumber('maxConcurrent', maxConcurrent, 1, true);
  const limit = createLimiter(maxConcurrent);
  return {
    clientPath,
    tokenPath,
    maxConcurrent,
    readProtectedFile(file, opts = {}) {
      if (opts === null || typeof opts !== 'object') {
        return Promise.reject(new TypeError('options must be an object'));
      }
      return read(file, { ...defaults, clientPath, tokenPath, ...opts }, limit);
    },
  };
}

const stageUpdate = createStageUpdate({
  runClient: runClientArgs,
  defaultClientPath,
  defaultKeysDir,
  checkPath,
  checkDelay,
  checkNumber,
  firstLine,
});

const checkForUpdate = createCheckForUpdate({ checkPath, checkDelay, checkNumber, defaultKeysDir, defaultPendingDir });
const downloadUpdate = createDownloadUpdate({ stageUpdate, checkPath, checkDelay, checkNumber });
const createUpdater = createUpdaterFactory({ findUpdate: findUpdateOf(checkForUpdate), downloadUpdate, relaunch });

module.exports = {
  tokenPathFromArgv,
  readProtectedFile,
  createClient,
  relaunch,
  launchArgs,
  appArgs,
  handlerArgs,
  lastLaunchFailure,
  stageUpdate,
  checkForUpdate,
  downloadUpdate,
  createUpdater,
  confirmStart,
  rollbackReport,
  readArchiveVersion,
  compareVersions,
  DEFAULT_MAX_CONCURRENT,
};
