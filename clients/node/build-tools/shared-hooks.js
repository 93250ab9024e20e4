'use strict';
// One pair of hooks per build process: after-pack.js and
// artifact-build-started.js share what afterPack recorded.
module.exports = require('./index.js').electronBuilderHooks();
