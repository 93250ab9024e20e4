'use strict';
// Kavrel's own arguments (files to open, kavrel:// links): kavrel-client
// starts Kavrel as `KAVREL --token PATH -- ARGS`, the `--` keeping Chromium
// from reading any of them as a switch.

function checkArgv(argv) {
  if (!Array.isArray(argv) || !argv.every((a) => typeof a === 'string')) {
    throw new TypeError('argv must be an array of strings');
  }
}

// Where the token's switches end: the first `--`.
function endOfSwitches(argv) {
  const at = argv.indexOf('--');
  return at < 0 ? argv.length : at;
}

// The value of `--token PATH` or `--token=PATH` before the first `--`;
// undefined without one. An argument after the `--` never names the token.
function findTokenPath(argv) {
  checkArgv(argv);
  const end = endOfSwitches(argv);
  for (let i = 0; i < end; i++) {
    const arg = argv[i];
    if (arg === '--token' && i + 1 < end) return argv[i + 1];
    if (arg.startsWith('--token=') && arg.length > '--token='.length) {
      return arg.slice('--token='.length);
    }
  }
  return undefined;
}

// What follows the `--` after the token. Chromium moves switches before the
// other arguments in the `second-instance` event's commandLine and adds its
// own (`--allow-file-access-from-files`, ...), so the token's value need not
// follow `--token` there; the `--` and what follows it keep their order.
function appArgs(argv = process.argv) {
  checkArgv(argv);
  const end = endOfSwitches(argv);
  const token = argv.slice(0, end).some((a) => a === '--token' || a.startsWith('--token='));
  return token && end < argv.length ? argv.slice(end + 1) : [];
}

// One argument for a Windows command line, as CommandLineToArgvW reads it
// back: quoted when empty or holding whitespace or non-ASCII text, a quote
// escaped with the backslashes before it doubled, and those before the
// closing quote doubled.
function quoteWindowsArg(arg) {
  if (typeof arg !== 'string') throw new TypeError('an argument must be a string');
  const escaped = arg.replace(/(\\*)"/g, '$1$1\\"');
  if (arg !== '' && !/[\s\u0080-\uffff]/.test(arg)) return escaped;
  return `"${escaped.replace(/(\\*)$/, '$1$1')}"`;
}

module.exports = { appArgs, findTokenPath, quoteWindowsArg };
