'use strict';
// electron-builder "afterPack": kavrel-client and the key set into the app.
const hooks = require('./shared-hooks.js');

module.exports = (context) => hooks.afterPack(context);
module.exports.default = module.exports;
