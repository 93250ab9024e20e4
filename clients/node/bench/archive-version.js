#!/usr/bin/env node
'use strict';
// The archive version reader on headers at the 64 MiB cap, the shapes that
// cost most: many small objects (a tree JSON.parse would build), many short
// keys, long strings. Wall time and the growth of the process's resident
// memory over one read, each shape in a fresh process.
//
//   node bench/archive-version.js [SEAL]
//
// With SEAL (the built kavrel-seal), the launch's C++ reader too, through
// `kavrel-seal pending` (which also copies and hashes the archive), peak
// memory from GNU time when it is installed.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CAP = 64 * 1024 * 1024;
const shapes = {
  'small objects': (n) => `{"files":{},"x":[${'{},'.repeat(Math.floor((n - 40) / 3))}{}]}`,
  'short keys': (n) => {
    const parts = [];
    let size = 20;
    for (let i = 0; size < n - 64; i++) {
      const member = `"${i.toString(36)}":0,`;
      parts.push(member);
      size += member.length;
    }
    return `{"files":{${parts.join('')}"package.json":{"size":1,"offset":"0"}}}`;
  },
  'long string': (n) => `{"files":{},"x":"${'a'.repeat(n - 30)}"}`,
};

function archive(file, json) {
  const bytes = Buffer.from(json);
  const padded = (bytes.length + 4 + 3) & ~3;
  const head = Buffer.alloc(16);
  head.writeUInt32LE(4, 0);
  head.writeUInt32LE(padded + 4, 4);
  head.writeUInt32LE(padded, 8);
  head.writeUInt32LE(bytes.length, 12);
  fs.writeFileSync(file, Buffer.concat([head, bytes, Buffer.alloc(padded - 4 - bytes.length), Buffer.from('{}')]));
}

if (process.argv[2] === '--child') {
  const { readArchiveVersion } = require('../asar-version');
  const rss = process.memoryUsage().rss;
  const start = process.hrtime.bigint();
  readArchiveVersion(process.argv[3]).then((version) => {
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    const grew = (process.memoryUsage().rss - rss) / 1048576;
    process.stdout.write(JSON.stringify({ version, ms, grew }));
  });
} else {
  const seal = process.argv[2] && path.resolve(process.argv[2]);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-bench-version-'));
  try {
    if (seal) execFileSync(seal, ['keygen', '--out', path.join(scratch, 'keyset.json')]);
    const hasTime = spawnSync('/usr/bin/time', ['-v', 'true']).status === 0;
    console.log('| header (64 MiB) | module: time | module: memory growth | launch reader via kavrel-seal pending: time | peak memory |');
    console.log('|---|---|---|---|---|');
    for (const [name, make] of Object.entries(shapes)) {
      const file = path.join(scratch, 'bench.asar');
      archive(file, make(CAP));
      const r = JSON.parse(execFileSync(process.execPath, [__filename, '--child', file], { encoding: 'utf8' }));
      let cpp = ['-', '-'];
      if (seal) {
        const args = ['pending', '--keyset', path.join(scratch, 'keyset.json'), '--asar', file, '--out', path.join(scratch, 'out'), '--allow-no-version'];
        const start = process.hrtime.bigint();
        const run = hasTime ? spawnSync('/usr/bin/time', ['-v', seal, ...args], { encoding: 'utf8' }) : spawnSync(seal, args);
        const ms = Number(process.hrtime.bigint() - start) / 1e6;
        const peak = hasTime ? /Maximum resident set size \(kbytes\): (\d+)/.exec(run.stderr)?.[1] : null;
        cpp = [`${ms.toFixed(0)} ms`, peak ? `${(peak / 1024).toFixed(0)} MiB` : '-'];
      }
      console.log(`| ${name} | ${r.ms.toFixed(0)} ms | ${r.grew.toFixed(0)} MiB | ${cpp[0]} | ${cpp[1]} |`);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}
