#!/usr/bin/env node
'use strict';
// 50 protected-file reads at once, with the module's cap on runs in flight
// (the default, 4) against no cap (50: every read starts its client at
// once), and a few caps between. Wall time of the 50 reads, median of
// ROUNDS rounds, the caps interleaved within a round.
//
//   node bench/concurrency.js CLIENT SEAL [ROUNDS]
//
// CLIENT and SEAL are the built kavrel-client and kavrel-seal. The reads
// come from a real launch: verify-kavrel starts a stand-in Kavrel
// (test/fixtures/electron-standin.js) whose app does the reads.
const { execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');

const [clientArg, sealArg, roundsArg = '7'] = process.argv.slice(2);
if (!clientArg || !sealArg) {
  console.error('usage: node bench/concurrency.js CLIENT SEAL [ROUNDS]');
  process.exit(2);
}
const seal = path.resolve(sealArg);
const caps = [1, 2, 4, 8, 50];
const sizes = { '1 KiB': 1024, '1 MiB': 1 << 20 };

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-bench-node-'));
  try {
    const dir = (...p) => path.join(scratch, ...p);
    fs.mkdirSync(dir('resources'), { recursive: true });
    fs.copyFileSync(path.resolve(clientArg), dir('kavrel-client'));
    fs.chmodSync(dir('kavrel-client'), 0o755);
    execFileSync(seal, ['keygen', '--out', dir('kavrel-client.keyset.json')]);
    const keyset = dir('kavrel-client.keyset.json');
    await asar.createPackage(path.join(__dirname, 'app'), dir('resources', 'app.asar'));
    fs.copyFileSync(path.join(__dirname, '..', 'test', 'fixtures', 'electron-standin.js'), dir('kavrel'));
    fs.chmodSync(dir('kavrel'), 0o755);
    execFileSync(seal, ['release', '--keyset', keyset, '--asar', dir('resources', 'app.asar'),
      '--bin', dir('kavrel'), '--out', dir('keys')]);
    const files = {};
    for (const [name, n] of Object.entries(sizes)) {
      fs.writeFileSync(dir('payload'), randomBytes(n));
      files[name] = dir('resources', `${n}.sealed`);
      execFileSync(seal, ['seal', '--keyset', keyset, '--in', dir('payload'), '--out', files[name]]);
    }
    execFileSync(dir('kavrel-client'), ['-method', 'verify-kavrel', '-key', 'keys',
      '-asar', 'resources/app.asar', '-bin', 'kavrel', '-next', 'update'], {
      cwd: scratch,
      env: {
        ...process.env,
        KAVREL_ASAR_MODULE: require.resolve('@electron/asar'),
        KAVREL_NODE_MODULE: path.join(__dirname, '..', 'index.js'),
        KAVREL_BENCH_FILES: JSON.stringify(files),
        KAVREL_BENCH_CAPS: JSON.stringify(caps),
        KAVREL_BENCH_ROUNDS: roundsArg,
        KAVREL_BENCH_OUT: dir('times.json'),
      },
    });
    const times = JSON.parse(fs.readFileSync(dir('times.json'), 'utf8'));
    if (times.error) throw new Error(times.error);
    const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
    console.log(`50 reads at once, median of ${roundsArg} rounds, ${os.cpus().length} CPUs`);
    console.log(`| payload | ${caps.map((c) => (c === 50 ? 'no cap (50)' : `cap ${c}`)).join(' | ')} |`);
    console.log(`|---|${caps.map(() => '---:').join('|')}|`);
    for (const size of Object.keys(sizes)) {
      console.log(`| ${size} | ${caps.map((c) => `${Math.round(median(times[size][c]))} ms`).join(' | ')} |`);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack);
  process.exit(1);
});
