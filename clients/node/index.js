'use strict';
// Reads Kavrel's protected files through kavrel-client from Electron's main
// process (or plain Node). No runtime dependencies.

const { execFile } = require('node:child_process');
const { constants: bufferConstants } = require('node:buffer');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const DEFAULT_TIMEOUT_MS = 2000;
const FIRST_BACKOFF_MS = 10;
const MAX_BACKOFF_MS = 100;

function tokenPathFromArgv(argv = process.argv) {
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--token' && i + 1 < argv.length) return argv[i + 1];
    if (arg.startsWith('--token=') && arg.length > '--token='.length) {
      return arg.slice('--token='.length);
    }
  }
  const err = new Error(
    'no --token PATH among the arguments: Kavrel was not started by kavrel-client'
  );
  err.code = 'KAVREL_NO_TOKEN';
  throw err;
}

function defaultClientPath() {
  const name = process.platform === 'win32' ? 'kavrel-client.exe' : 'kavrel-client';
  return path.join(path.dirname(process.execPath), name);
}

// The client's stop report starts with "panic: MESSAGE".
function firstLine(stderr) {
  const line = stderr.split(/\r?\n/, 1)[0];
  return line.startsWith('panic: ') ? line.slice('panic: '.length) : line;
}

function runClient(clientPath, file, tokenPath, maxBuffer) {
  return new Promise((resolve) => {
    const child = execFile(
      clientPath,
      ['-method', 'verify-file', '-in', file, '-token', tokenPath],
      { encoding: 'buffer', maxBuffer, windowsHide: true, shell: false },
      (error, stdout, stderr) => resolve({ error, stdout, stderr: stderr.toString('utf8') })
    );
    // execFile always gives the child a stdin pipe; the client reads nothing
    // from it, so it gets end of input at once.
    child.stdin.end();
  });
}

const TOKEN_NOT_READY = ['sealed file too short', 'crypto/rsa: verification error'];

function isNotRegular(tokenPath) {
  try {
    return !fs.statSync(tokenPath).isFile();
  } catch {
    return false;
  }
}

// The launch writes the token after Kavrel has started, so a read may find
// it missing, part-written (too short) or not yet whole (its signature
// fails): those are worth another attempt.
function isTokenNotReady(message, tokenPath) {
  if (message.startsWith(`open ${tokenPath}: `)) {
    return !message.includes('not a regular file') && !isNotRegular(tokenPath);
  }
  return TOKEN_NOT_READY.includes(message);
}

// A damaged protected file gives the same two texts as a token that is not
// whole yet. The client run on the token alone tells them apart: it passes
// exactly when the token is whole and names this process, and a whole
// token stays whole.
async function tokenIsWhole(run, tokenPath) {
  const probe = await run(tokenPath);
  return !probe.error;
}

function refusal(message, stderr, exitCode, extra) {
  const err = new Error(message);
  err.code = 'KAVREL_REFUSED';
  err.stderr = stderr;
  err.exitCode = exitCode;
  return Object.assign(err, extra);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function readProtectedFile(file, options = {}) {
  const {
    clientPath = defaultClientPath(),
    tokenPath,
    timeoutMs = DEFAULT_TIMEOUT_MS,
    maxBuffer = bufferConstants.MAX_LENGTH,
  } = options;
  if (typeof file !== 'string' || file === '') throw new TypeError('file must be a non-empty path');
  if (typeof tokenPath !== 'string' || tokenPath === '') {
    throw new TypeError('tokenPath must be a non-empty path (see tokenPathFromArgv)');
  }
  const deadline = performance.now() + timeoutMs;
  let backoff = FIRST_BACKOFF_MS;
  const run = (protectedFile) => runClient(clientPath, protectedFile, tokenPath, maxBuffer);
  let tokenWhole = false;
  for (let attempt = 1; ; attempt++) {
    const { error, stdout, stderr } = await run(file);
    if (!error) return stdout;
    if (error.code !== 2) {
      // Not a stop report: the client could not be started, was killed or
      // wrote more than maxBuffer.
      error.stderr = stderr;
      throw error;
    }
    const message = firstLine(stderr);
    if (!isTokenNotReady(message, tokenPath) || tokenWhole) {
      throw refusal(message, stderr, 2, { attempts: attempt });
    }
    if (!message.startsWith('open ') && (await tokenIsWhole(run, tokenPath))) {
      // Whole by now; the next attempt shows whether the file is at fault.
      tokenWhole = true;
      continue;
    }
    const left = deadline - performance.now();
    if (left <= 0) throw refusal(message, stderr, 2, { attempts: attempt, timedOut: true });
    await sleep(Math.min(backoff, left));
    backoff = Math.min(backoff * 2, MAX_BACKOFF_MS);
  }
}

function createClient({ clientPath = defaultClientPath(), tokenPath } = {}) {
  return {
    clientPath,
    tokenPath,
    readProtectedFile(file, opts = {}) {
      return readProtectedFile(file, { clientPath, tokenPath, ...opts });
    },
  };
}

module.exports = { tokenPathFromArgv, readProtectedFile, createClient };
