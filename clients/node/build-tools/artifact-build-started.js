'use strict';
// electron-builder "artifactBuildStarted": the release manifests for the
// final executable.
const hooks = require('./shared-hooks.js');

module.exports = (context) => hooks.artifactBuildStarted(context);
module.exports.default = module.exports;
