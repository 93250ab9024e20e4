'use strict';
// The parts of the module that need no built client.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tokenPathFromArgv, readProtectedFile, createClient } = require('..');

test('tokenPathFromArgv takes the value after --token', () => {
  const cases = [
    [['kavrel', '--token', '/tmp/t'], '/tmp/t'],
    [['kavrel', '--flag', '--token', 'C:\\Temp\\t x', 'more'], 'C:\\Temp\\t x'],
    [['kavrel', '--token=/tmp/t'], '/tmp/t'],
  ];
  for (const [argv, want] of cases) assert.equal(tokenPathFromArgv(argv), want, argv.join(' '));
});

test('tokenPathFromArgv without a token value throws KAVREL_NO_TOKEN', () => {
  for (const argv of [[], ['kavrel'], ['kavrel', '--token'], ['kavrel', '--token=']]) {
    assert.throws(() => tokenPathFromArgv(argv), { code: 'KAVREL_NO_TOKEN' }, argv.join(' '));
  }
});

test('createClient puts the client beside the running executable by default', () => {
  const name = process.platform === 'win32' ? 'kavrel-client.exe' : 'kavrel-client';
  const client = createClient({ tokenPath: 't' });
  assert.equal(client.clientPath, path.join(path.dirname(process.execPath), name));
  assert.equal(client.tokenPath, 't');
});

test('a client that cannot be started rejects with its system error', async () => {
  await assert.rejects(
    readProtectedFile('f', { clientPath: path.join(__dirname, 'no-such-client'), tokenPath: 't' }),
    { code: 'ENOENT' }
  );
});

test('readProtectedFile wants a file and a token path', async () => {
  await assert.rejects(readProtectedFile('f', {}), TypeError);
  await assert.rejects(readProtectedFile('', { tokenPath: 't' }), TypeError);
});
