'use strict';
// The program of the stand-in Kavrel that sea_inject.c makes from node.exe:
// NAME.exe runs NAME.js beside it as an ordinary module (this script itself
// can load only Node's built-in modules). Started as `NAME.exe -e CODE
// ARGS...` it runs CODE as `node -e` would: on Linux the stand-in's
// process.execPath is node itself, and the tests' app starts it that way to
// play another process.
const { createRequire } = require('node:module');
const path = require('node:path');

if (process.argv[2] === '-e') {
  const code = process.argv[3];
  process.argv = [process.execPath, ...process.argv.slice(4)];
  new Function('require', code)(createRequire(path.join(process.cwd(), '[eval]')));
} else {
  const script = process.execPath.replace(/\.exe$/i, '.js');
  createRequire(script)(script);
}
