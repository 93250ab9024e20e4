'use strict';
// Whole releases (docs/design-notes.md, "Whole releases"): the launch keeps
// its state in .kavrel beside Kavrel's executable. confirmStart() tells it
// that the installed release starts, so it never goes back from it;
// rollbackReport() says, once, that it went back and why.
const fs = require('node:fs');
const path = require('node:path');

const SHA256 = /^[0-9a-f]{64}$/;

function stateDir(where) {
  const execPath = where && where.execPath !== undefined ? where.execPath : process.execPath;
  if (typeof execPath !== 'string' || execPath === '') throw new TypeError('execPath must be a path');
  return path.join(path.dirname(execPath), '.kavrel');
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

// Marks the installed whole release as started: call it once the window is
// usable. { confirmed, version }: confirmed is false when there is no whole
// release to confirm (the installer's release, or one gone back from).
function confirmStart(where = {}) {
  const dir = stateDir(where);
  const state = readJson(path.join(dir, 'state.json'));
  if (!state || typeof state.statement !== 'string' || !SHA256.test(state.statement)) {
    return { confirmed: false, version: null };
  }
  const marker = path.join(dir, `confirmed-${state.statement}`);
  try {
    fs.writeFileSync(marker, '', { flag: 'wx' });
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
  }
  return { confirmed: true, version: state.version };
}

// The launch's last going back, { from, to, why }, or null; reported once
// (the report is removed once read).
function rollbackReport(where = {}) {
  const file = path.join(stateDir(where), 'rollback.json');
  const report = readJson(file);
  if (!report) return null;
  fs.rmSync(file, { force: true });
  return { from: String(report.from), to: String(report.to), why: String(report.why) };
}

module.exports = { confirmStart, rollbackReport };
