'use strict';
// Every place that writes a launch command for the developer writes one the
// client runs. kavrel-client takes an unknown -method (verify-kavel,
// Verify-Kavrel) as nothing to do and ends 0, so a typo would start nothing
// without a word: each command here is run by the real client, beside which
// there is no key set, and must stop at verify-kavrel's key set check,
// which comes right after its required options. Needs KAVREL_CLIENT.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchArgs, handlerArgs } = require('..');
const dev = require('../build-tools/dev.js');
const splitWindows = require('./fixtures/split-windows.js');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-commands-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// The system's text for a missing file (Windows' own, then Wine's).
const NO_SUCH_FILE = process.platform === 'win32'
  ? /^(The system cannot find the file specified\.|File not found\.)$/
  : /^No such file or directory$/;

function client() {
  if (!process.env.KAVREL_CLIENT) throw new Error('KAVREL_CLIENT must name the built kavrel-client (see scripts/test-node.sh)');
  const copy = path.join(scratch, path.basename(process.env.KAVREL_CLIENT));
  if (!fs.existsSync(copy)) fs.copyFileSync(process.env.KAVREL_CLIENT, copy);
  fs.chmodSync(copy, 0o755);
  return copy;
}

function runs(args) {
  const r = spawnSync(client(), args, { cwd: scratch, encoding: 'utf8' });
  return { status: r.status, first: r.stderr.split('\n')[0] };
}

// The installer include's commands with its NSIS names filled in, as
// Windows splits them.
function installerCommands() {
  const nsh = fs.readFileSync(path.join(__dirname, '..', 'build-tools', 'installer.nsh'), 'utf8');
  const fill = (s) => s.replace(/\$\\"/g, '"').replace(/\$INSTDIR/g, 'C:\\K').replace(/\$\{APP_EXECUTABLE_FILENAME\}/g, 'Kavrel.exe');
  const handler = fill(nsh.match(/^!define KAVREL_HANDLER `(.*)`$/m)[1]).replace('%1', 'kavrel://open?doc=1');
  const shortcut = fill(nsh.match(/CreateShortCut "\$\{LINK\}" "\$INSTDIR\\kavrel-client.exe" \\\n\s*"(.*)" \\\n/)[1]);
  return {
    'installer.nsh handler': splitWindows(handler).slice(1),
    'installer.nsh shortcut': splitWindows(`"C:\\K\\kavrel-client.exe" ${shortcut}`).slice(1),
  };
}

test('each launch command written for the developer reaches verify-kavrel', () => {
  const where = { execPath: path.join(scratch, 'Kavrel'), resourcesPath: path.join(scratch, 'resources') };
  const commands = {
    'launchArgs()': launchArgs(where),
    'handlerArgs() as Windows splits it': splitWindows(`"C" ${handlerArgs(where).join(' ')} "kavrel://x"`).slice(1),
    'kavrel-dev': dev.launchArgs('electron'),
    ...installerCommands(),
  };
  for (const [name, args] of Object.entries(commands)) {
    assert.deepEqual(args.slice(0, 2), ['-method', 'verify-kavrel'], name);
    const { status, first } = runs(args);
    const prefix = `panic: key set unusable: open ${path.join(scratch, 'kavrel-client.keyset.json')}: `;
    assert.equal(status, 2, name);
    assert.ok(first.startsWith(prefix), `${name}: ${first}`);
    assert.match(first.slice(prefix.length), NO_SUCH_FILE, name);
  }
});

test('a misspelt method does nothing and ends 0: the contract the commands above are checked against', () => {
  for (const method of ['verify-kavel', 'Verify-Kavrel', 'patch2']) {
    const args = ['-method', method, '-key', 'keys', '-asar', 'resources/app.asar', '-bin', 'Kavrel', '-next', 'update'];
    assert.deepEqual(runs(args), { status: 0, first: '' }, method);
  }
});
