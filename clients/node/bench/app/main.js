'use strict';
// Runs inside the launched Kavrel (see ../concurrency.js): 50 reads at once
// through clients capped at each of the limits named in KAVREL_BENCH_CAPS,
// rounds interleaved, and writes the times to KAVREL_BENCH_OUT.
const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const kavrel = require(process.env.KAVREL_NODE_MODULE);

const tokenPath = kavrel.tokenPathFromArgv();
const files = JSON.parse(process.env.KAVREL_BENCH_FILES);
const caps = JSON.parse(process.env.KAVREL_BENCH_CAPS);
const rounds = Number(process.env.KAVREL_BENCH_ROUNDS);
const reads = 50;

async function round(file, maxConcurrent) {
  const client = kavrel.createClient({ tokenPath, maxConcurrent });
  const start = performance.now();
  await Promise.all(Array.from({ length: reads }, () => client.readProtectedFile(file)));
  return performance.now() - start;
}

async function main() {
  const times = {};
  for (const [size, file] of Object.entries(files)) {
    times[size] = Object.fromEntries(caps.map((c) => [c, []]));
    await round(file, 4); // warm the page cache
    for (let r = 0; r < rounds; r++) {
      for (const cap of caps) times[size][cap].push(await round(file, cap));
    }
  }
  fs.writeFileSync(process.env.KAVREL_BENCH_OUT, JSON.stringify(times));
}

main().catch((e) => {
  fs.writeFileSync(process.env.KAVREL_BENCH_OUT, JSON.stringify({ error: String(e.stack) }));
});
