'use strict';
// The fs that reads an archive as a file. Electron's fs takes a path through
// an .asar file for a path into that archive: app.asar itself is a folder to
// it, and opening or copying it fails. Electron's original-fs is Node's fs
// without that; elsewhere Node's fs is that already. Files inside the
// archive (sealed files in app.asar) are read through Electron's fs instead.
module.exports = process.versions.electron ? require('original-fs') : require('node:fs');
