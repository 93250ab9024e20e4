'use strict';
// Protected files that travel inside app.asar. The client reads real files
// only, so the sealed bytes are read through Electron's fs (which reads
// inside archives), written to an owner-only temporary file, and the client
// runs on that. The sealed bytes are no secret: the archive's manifest
// covers them, and only the client can open them.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// As Electron decides: a path runs through an archive when one of its
// folders ends in ".asar". The archive itself is no file to read from.
function isInsideArchive(file) {
  const parts = path.resolve(file).split(path.sep);
  return parts.slice(0, -1).some((part) => part.toLowerCase().endsWith('.asar'));
}

// Runs `use(copy)` with the sealed bytes of `file` in a fresh owner-only
// folder, and removes the folder whatever `use` does.
async function withArchiveCopy(file, use) {
  // Looked up at each call: Electron's fs reads inside archives; plain
  // Node's fails with ENOTDIR, which passes through.
  const bytes = await fs.promises.readFile(file);
  const dir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'kavrel-sealed-'));
  try {
    const copy = path.join(dir, path.basename(file));
    await fs.promises.writeFile(copy, bytes, { mode: 0o600, flag: 'wx' });
    return await use(copy);
  } finally {
    await fs.promises.rm(dir, { recursive: true, force: true });
  }
}

module.exports = { isInsideArchive, withArchiveCopy };
