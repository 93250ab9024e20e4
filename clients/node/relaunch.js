'use strict';
// Restarting Kavrel through kavrel-client. Electron's app.relaunch() would
// start Kavrel's own executable, which kavrel-client never checked and gave
// no token; this starts the client with the launch options of the installed
// layout instead, so the restart installs a pending update and checks
// Kavrel as a start from the shortcut does.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { appArgs, quoteWindowsArg } = require('./app-args.js');

function clientName() {
  return process.platform === 'win32' ? 'kavrel-client.exe' : 'kavrel-client';
}

// The verify-kavrel options of the documented layout, as absolute paths:
// the relaunched program starts in this process's working folder, which
// need not be the installation folder.
function launchArgs({ execPath = process.execPath, resourcesPath = process.resourcesPath } = {}) {
  const dir = path.dirname(execPath);
  const resources = resourcesPath || path.join(dir, 'resources');
  return [
    '-method', 'verify-kavrel',
    '-key', path.join(dir, 'keys'),
    '-asar', path.join(resources, 'app.asar'),
    '-bin', execPath,
    '-next', path.join(dir, 'update'),
  ];
}

// The arguments for app.setAsDefaultProtocolClient(scheme, CLIENT, args) on
// Windows: Electron writes `"CLIENT" ARGS "%1"`, joining ARGS with spaces
// unquoted, so each comes quoted here, and `--` last.
function handlerArgs(where) {
  return [...launchArgs(where).map(quoteWindowsArg), '--'];
}

function withAppArgs(options, kavrelArgs) {
  return kavrelArgs.length === 0 ? options : [...options, '--', ...kavrelArgs];
}

// Electron's app, when running in Electron.
function electronApp() {
  // eslint-disable-next-line global-require
  return require('electron').app;
}

// Ends this Kavrel and starts kavrel-client once it has ended (Electron's
// relauncher waits for that), with `args` (default: launchArgs(), then `--`
// and the arguments this Kavrel was given, so the restart reopens them).
function relaunch(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const {
    clientPath = path.join(path.dirname(process.execPath), clientName()),
    args = withAppArgs(launchArgs(), appArgs()),
    app = electronApp(),
    exitCode = 0,
  } = options;
  if (typeof clientPath !== 'string' || clientPath === '') {
    throw new TypeError('clientPath must be a non-empty path');
  }
  if (!Array.isArray(args) || !args.every((a) => typeof a === 'string')) {
    throw new TypeError('args must be an array of strings');
  }
  // Electron's relauncher says nothing when its program is missing: the app
  // would just be gone. Said here, before anything ends.
  let isFile = false;
  try {
    isFile = fs.statSync(clientPath).isFile();
  } catch {
    // reported below
  }
  if (!isFile) {
    const err = new Error(
      `cannot restart Kavrel through kavrel-client: there is no client at ${clientPath}`
    );
    err.code = 'KAVREL_NO_CLIENT';
    err.clientPath = clientPath;
    throw err;
  }
  // Tells the new launch that this Kavrel is ending, so it waits (2 s at
  // most) for the launch that started this one to let go of the install
  // lock, rather than leave a staged update for the next start. Electron's
  // relauncher inherits this process's environment.
  process.env.KAVREL_RELAUNCH_FROM = String(process.pid);
  app.relaunch({ execPath: clientPath, args });
  app.exit(exitCode);
}

// The stop report that a launch started by relaunch() leaves in the pending
// folder (the client's stderr goes nowhere then): the client stages it
// owner-only and renames it onto this name.
const LAUNCH_FAILURE = 'launch-failure.txt';
const LAUNCH_FAILURE_MAX_BYTES = 64 * 1024; // the client writes no more

// The last refused restart's report, once: it is taken under a fresh name,
// read from that one handle and removed. null when there is none, or when
// what is at its name is not a file of this user's that the client wrote (a
// link, a FIFO, a folder, another user's file, too large): that is removed
// unread.
function lastLaunchFailure(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const { pendingDir = path.join(path.dirname(process.execPath), 'update') } = options;
  if (typeof pendingDir !== 'string' || pendingDir === '') throw new TypeError('pendingDir must be a non-empty path');
  const taken = path.join(pendingDir, `launch-failure-${crypto.randomBytes(8).toString('hex')}.reading`);
  try {
    fs.renameSync(path.join(pendingDir, LAUNCH_FAILURE), taken);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  let bytes = null;
  let at = null;
  try {
    const { O_RDONLY, O_NOFOLLOW = 0, O_NONBLOCK = 0 } = fs.constants;
    const fd = fs.openSync(taken, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    try {
      const st = fs.fstatSync(fd);
      const mine = typeof process.getuid !== 'function' || st.uid === process.getuid();
      if (st.isFile() && st.nlink === 1 && mine && st.size <= LAUNCH_FAILURE_MAX_BYTES) {
        const buf = Buffer.alloc(LAUNCH_FAILURE_MAX_BYTES + 1);
        let n = 0;
        for (let got; n < buf.length && (got = fs.readSync(fd, buf, n, buf.length - n, null)) > 0;) n += got;
        if (n <= LAUNCH_FAILURE_MAX_BYTES) bytes = buf.subarray(0, n);
        at = st.mtime;
      }
    } finally {
      fs.closeSync(fd);
    }
  } catch (err) {
    // A link (ELOOP) or a folder (EISDIR) at the name: no report.
    if (!['ELOOP', 'EISDIR', 'EMLINK', 'ENXIO'].includes(err.code)) throw err;
  } finally {
    fs.rmSync(taken, { force: true, recursive: true });
  }
  if (bytes === null) return null;
  const report = bytes.toString('utf8');
  const lines = report.split('\n');
  const file = lines.find((l) => l.startsWith('kavrel-client: file="'));
  return {
    message: lines[0].replace(/^panic: /, ''),
    file: file === undefined ? null : file.slice('kavrel-client: file="'.length, -1),
    report,
    at,
  };
}

module.exports = { relaunch, launchArgs, handlerArgs, lastLaunchFailure };
