'use strict';
// Restarting Kavrel through kavrel-client. Electron's app.relaunch() would
// start Kavrel's own executable, which kavrel-client never checked and gave
// no token; this starts the client with the launch options of the installed
// layout instead, so the restart installs a pending update and checks
// Kavrel as a start from the shortcut does.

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

module.exports = { relaunch, launchArgs, handlerArgs };
