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
const splitWindows = require('./fixtures/split-windows.js');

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

test('quoteWindowsArg: CommandLineToArgvW gives every argument back', () => {
  const args = ['', 'plain', 'a b', 'a\tb', '"', '""', 'a\\"b', 'a\\\\"b c', '\\', 'end\\', 'sp ace\\\\',
    '\\\\server\\share\\', 'line\n', 'nbsp\u00a0', '中文', link, 'C:\\Program Files\\Kavrel\\keys'];
  assert.deepEqual(splitWindows(`p ${args.map(quoteWindowsArg).join(' ')}`).slice(1), args);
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
  assert.deepEqual(splitWindows(command), ['C:\\K\\kavrel-client.exe', ...launchArgs(where), '--', 'kavrel://x']);
});

// The Electron stand-in's second start, as the walk in scripts/test-node.sh
// uses it: the first instance gets Chromium's form of the second's command
// line, where the token's value no longer follows --token. appArgs finds
// the arguments there; reading them right after the token's value does not.
test('the stand-in hands a second start to the first in Chromium form, which appArgs reads', async () => {
  const asar = require('@electron/asar');
  const { spawn, spawnSync } = require('node:child_process');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-second-'));
  try {
    const src = path.join(root, 'src');
    fs.mkdirSync(src);
    fs.writeFileSync(path.join(src, 'package.json'), '{"name":"a","main":"main.js"}');
    fs.writeFileSync(path.join(src, 'main.js'), `
      const fs = require('node:fs');
      const { app } = require('electron');
      if (app.requestSingleInstanceLock()) {
        app.on('second-instance', (e, commandLine) => {
          fs.writeFileSync(process.env.KAVREL_OUT + '/got.json', JSON.stringify(commandLine));
          app.quit();
        });
        fs.writeFileSync(process.env.KAVREL_OUT + '/first', '');
      } else {
        app.quit();
      }`);
    fs.mkdirSync(path.join(root, 'resources'));
    await asar.createPackage(src, path.join(root, 'resources', 'app.asar'));
    const exe = path.join(root, 'kavrel');
    fs.copyFileSync(path.join(__dirname, 'fixtures', 'electron-standin.js'), exe);
    const env = {
      ...process.env,
      KAVREL_OUT: root,
      KAVREL_ASAR_MODULE: require.resolve('@electron/asar'),
      KAVREL_ASAR_FS: path.join(__dirname, 'fixtures', 'asar-fs.js'),
    };
    const first = spawn(process.execPath, [exe, '--token', 'T1'], { env, stdio: 'inherit' });
    const ended = new Promise((resolve) => first.on('exit', resolve));
    for (let i = 0; i < 500 && !fs.existsSync(path.join(root, 'first')); i++) await new Promise((r) => setTimeout(r, 20));
    const args = ['C:\\a b.kav', ' padded ', link];
    const second = spawnSync(process.execPath, [exe, '--token', 'T2', '--', ...args], { env, stdio: 'inherit' });
    assert.equal(second.status, 0);
    assert.equal(await ended, 0);
    const commandLine = JSON.parse(fs.readFileSync(path.join(root, 'got.json'), 'utf8'));
    assert.deepEqual(commandLine, [exe, '--token', '--allow-file-access-from-files', 'T2', '--', 'C:\\a b.kav', 'padded', link]);
    assert.deepEqual(appArgs(commandLine), ['C:\\a b.kav', 'padded', link]);
    const naive = (argv) => (argv[argv.indexOf('--token') + 2] === '--' ? argv.slice(argv.indexOf('--token') + 3) : []);
    assert.deepEqual(naive(commandLine), []);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
