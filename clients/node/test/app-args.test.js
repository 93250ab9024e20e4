'use strict';
// Kavrel's own arguments: appArgs, the token that an argument after `--`
// never names, the restart that keeps them, and the quoting of a handler's
// command for Windows.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { appArgs, tokenPathFromArgv, relaunch, launchArgs, handlerArgs } = require('..');
const { quoteWindowsArg } = require('../app-args.js');

const link = 'kavrel://open/" --gpu-launcher="cmd /c calc';

test('appArgs: what follows the -- after the token, in process.argv and in second-instance', () => {
  const cases = [
    // A launch with nothing to hand on: kavrel-client gives --token PATH alone.
    [['Kavrel.exe', '--token', 'T'], []],
    [['Kavrel.exe', '--token', 'T', '--', 'C:\\My Files\\a b.kav', link, ''], ['C:\\My Files\\a b.kav', link, '']],
    // Look-alikes after the -- are only Kavrel's.
    [['Kavrel.exe', '--token', 'T', '--', '--token', 'X', '--'], ['--token', 'X', '--']],
    [['Kavrel.exe', '--token=T', '--', 'a'], ['a']],
    // second-instance on Windows (electron/electron#20322): Chromium puts
    // switches first and adds its own, so the token's value moves after them.
    [['Kavrel.exe', '--token', '--allow-file-access-from-files', '--original-process-start-time=1', 'T', '--', 'a', link], ['a', link]],
    // A start that did not go through kavrel-client has no arguments of its own.
    [['Kavrel.exe', 'C:\\a.kav'], []],
    [['Kavrel.exe', '--', '--token', 'X', 'a'], []],
    [[], []],
  ];
  for (const [argv, want] of cases) assert.deepEqual(appArgs(argv), want, argv.join(' '));
  assert.throws(() => appArgs('Kavrel.exe --token T'), TypeError);
  assert.throws(() => appArgs([1]), TypeError);
});

test('tokenPathFromArgv stops at --: an argument given to Kavrel never names the token', () => {
  assert.equal(tokenPathFromArgv(['k', '--token', 'T', '--', '--token', 'X']), 'T');
  for (const argv of [['k', '--', '--token', 'X'], ['k', '--token', '--', 'X'], ['k', '--', '--token=X']]) {
    assert.throws(() => tokenPathFromArgv(argv), { code: 'KAVREL_NO_TOKEN' }, argv.join(' '));
  }
});

test('relaunch keeps the arguments this Kavrel was given; args replaces them', () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-args-'));
  try {
    const client = path.join(scratch, 'kavrel-client');
    fs.writeFileSync(client, '');
    const calls = [];
    const app = { relaunch: (o) => calls.push(o), exit: () => {} };
    const saved = process.argv;
    try {
      process.argv = ['Kavrel', '--token', 'T', '--', 'C:\\a b.kav', link];
      relaunch({ app, clientPath: client });
      process.argv = ['Kavrel', '--token', 'T'];
      relaunch({ app, clientPath: client });
      process.argv = ['Kavrel', '--token', 'T', '--', 'a'];
      relaunch({ app, clientPath: client, args: launchArgs() });
    } finally {
      process.argv = saved;
    }
    assert.deepEqual(calls.map((c) => c.args), [
      [...launchArgs(), '--', 'C:\\a b.kav', link],
      launchArgs(),
      launchArgs(),
    ]);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

// CommandLineToArgvW's rules for the arguments after the program (as
// tests/support/split_command_line.h in the C++ tests has them).
function splitWindows(line) {
  const out = [];
  let i = 0;
  const blank = (c) => c === ' ' || c === '\t';
  for (;;) {
    while (i < line.length && blank(line[i])) i++;
    if (i >= line.length) return out;
    let arg = '';
    let quotes = 0;
    while (i < line.length && (quotes !== 0 || !blank(line[i]))) {
      let slashes = 0;
      while (line[i] === '\\') slashes++, i++;
      if (line[i] !== '"') {
        arg += '\\'.repeat(slashes);
        if (i < line.length && (quotes !== 0 || !blank(line[i]))) arg += line[i++];
        continue;
      }
      arg += '\\'.repeat(Math.floor(slashes / 2));
      if (slashes % 2) arg += '"';
      else quotes++;
      i++;
      while (line[i] === '"') {
        if (++quotes === 3) {
          arg += '"';
          quotes = 0;
        }
        i++;
      }
      if (quotes === 2) quotes = 0;
    }
    out.push(arg);
  }
}

test('quoteWindowsArg: CommandLineToArgvW gives every argument back', () => {
  const args = ['', 'plain', 'a b', 'a\tb', '"', '""', 'a\\"b', 'a\\\\"b c', '\\', 'end\\', 'sp ace\\\\',
    '\\\\server\\share\\', 'line\n', 'nbsp\u00a0', '中文', link, 'C:\\Program Files\\Kavrel\\keys'];
  assert.deepEqual(splitWindows(args.map(quoteWindowsArg).join(' ')), args);
  assert.equal(quoteWindowsArg('C:\\Program Files\\K\\'), '"C:\\Program Files\\K\\\\"');
  assert.equal(quoteWindowsArg('keys'), 'keys');
});

test('handlerArgs: the launch options quoted for a Windows command, then --', () => {
  const execPath = path.join('C:', 'Program Files', 'Kavrel', 'Kavrel.exe');
  const where = { execPath, resourcesPath: path.join(path.dirname(execPath), 'resources') };
  const got = handlerArgs(where);
  assert.equal(got[got.length - 1], '--');
  // As Electron writes it: "CLIENT" ARGS "%1", with a link for %1.
  const command = `"C:\\K\\kavrel-client.exe" ${got.join(' ')} "${'kavrel://x'}"`;
  assert.deepEqual(splitWindows(command.slice(command.indexOf(' '))), [...launchArgs(where), '--', 'kavrel://x']);
});
