'use strict';
// Driver for download_bench.sh: checkForUpdate, then downloadUpdate, with
// the module at argv[2]; prints one JSON line: what was fetched, how many
// bytes came over the network, when the file was whole and checked
// (fetchMs, from the first request) and when it was staged (totalMs).
const { performance } = require('node:perf_hooks');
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
