'use strict';
// Driver for download_bench.sh: checkForUpdate, then downloadUpdate, with
// the module at argv[2]; prints one JSON line: what was fetched, how many
// bytes came over the network, when the file was whole and checked
// (fetchMs, from the first request) and when it was staged (totalMs).
// BENCH_THROUGH=electron-net runs the module as in Electron's main process,
// its net played by the test stand-in.
const { performance } = require('node:perf_hooks');

if (process.env.BENCH_THROUGH === 'electron-net') {
  const Module = require('node:module');
  const path = require('node:path');
  const { createNet, readyApp } = require(path.join(process.argv[2], 'test', 'fixtures', 'electron-net-standin.js'));
  const app = readyApp();
  const { net, session } = createNet(app);
  const load = Module._load;
  Module._load = function (request, ...rest) {
    if (request === 'electron') return { app, net, session };
    return load.call(this, request === 'original-fs' ? 'node:fs' : request, ...rest);
  };
  Object.defineProperty(process.versions, 'electron', { value: '30.0.0', enumerable: true });
  process.type = 'browser';
}
const { checkForUpdate, downloadUpdate } = require(process.argv[2]);

(async () => {
  const [, , , feedUrl, installedArchive, pendingDir, clientPath] = process.argv;
  const t0 = performance.now();
  const update = await checkForUpdate({ feedUrl, installedArchive });
  let fetchMs = null;
  const t1 = performance.now();
  const done = await downloadUpdate(update, {
    pendingDir,
    installedArchive,
    clientPath,
    onProgress: (p) => {
      if (p.bytes === p.total) fetchMs = performance.now() - t1;
    },
  });
  const totalMs = performance.now() - t0;
  process.stdout.write(`${JSON.stringify({ kind: done.kind, downloadedBytes: done.downloadedBytes, archiveSize: update.size, fetchMs, totalMs })}\n`);
})().catch((err) => {
  process.stderr.write(`${err.code || ''} ${err.reason || ''}: ${err.message}\n`);
  process.exitCode = 1;
});
