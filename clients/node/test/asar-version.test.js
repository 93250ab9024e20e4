'use strict';
// The archive version reader (kavrel-client's rule, in JavaScript) on real
// archives made by @electron/asar and on hand-made bytes for what a packer
// never writes; and semantic version precedence.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const asar = require('@electron/asar');
const { readArchiveVersion, compareVersions, isValidVersion } = require('../asar-version');

let scratch;
const dir = (...p) => path.join(scratch, ...p);

before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-version-'));
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// An app folder from { relative path: content }, packed by @electron/asar.
async function packed(name, files, options = {}) {
  const src = dir('src', name);
  for (const [rel, content] of Object.entries(files)) {
    const file = path.join(src, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (typeof content === 'object' && content.link) fs.symlinkSync(content.link, file);
    else if (typeof content === 'object' && content.folder) fs.mkdirSync(file, { recursive: true });
    else fs.writeFileSync(file, content);
  }
  const out = dir(`${name}.asar`);
  await asar.createPackageWithOptions(src, out, options);
  return out;
}

const pkg = (version) => JSON.stringify({ name: 'kavrel', version, main: 'main.js' });

test('archives packed by @electron/asar', async () => {
  const cases = [
    { name: 'plain', files: { 'package.json': pkg('1.2.3'), 'main.js': '' }, want: '1.2.3' },
    { name: 'prerelease-build', files: { 'package.json': pkg('2.0.0-rc.1+build.5') }, want: '2.0.0-rc.1+build.5' },
    { name: 'bom', files: { 'package.json': `\ufeff${pkg('1.0.0')}` }, want: '1.0.0' },
    { name: 'two-boms', files: { 'package.json': `\ufeff\ufeff${pkg('1.0.0')}` }, want: null },
    { name: 'duplicate-key', files: { 'package.json': '{"version":"1.0.0","version":"3.0.0"}' }, want: '3.0.0' },
    { name: 'beside-others', files: { 'a/package.json': pkg('9.0.0'), 'package.json': pkg('0.0.1'), 'z.bin': 'x'.repeat(5000) }, want: '0.0.1' },
    // Exactly at the cap, padded with whitespace.
    { name: 'one-mib', files: { 'package.json': pkg('1.0.0').padEnd(1024 * 1024, ' ') }, want: '1.0.0' },
    { name: 'over-one-mib', files: { 'package.json': pkg('1.0.0').padEnd(1024 * 1024 + 1, ' ') }, want: null },
    { name: 'no-package-json', files: { 'main.js': '' }, want: null },
    { name: 'only-in-a-folder', files: { 'app/package.json': pkg('1.0.0') }, want: null },
    { name: 'package-json-folder', files: { 'package.json/x': pkg('1.0.0') }, want: null },
    { name: 'link', files: { 'real.json': pkg('1.0.0'), 'package.json': { link: 'real.json' } }, want: null },
    { name: 'no-version', files: { 'package.json': '{"name":"kavrel"}' }, want: null },
    { name: 'number-version', files: { 'package.json': '{"version":1}' }, want: null },
    { name: 'array', files: { 'package.json': `[${pkg('1.0.0')}]` }, want: null },
    { name: 'invalid-json', files: { 'package.json': '{"version":"1.0.0",}' }, want: null },
    { name: 'empty', files: { 'package.json': '' }, want: null },
    { name: 'invalid-utf8', files: { 'package.json': Buffer.from('{"version":"1.0.0","n":"\xff"}', 'latin1') }, want: null },
    // JSON.parse takes these; the launch's parser does not.
    { name: 'lone-surrogate', files: { 'package.json': '{"version":"1.0.0","n":"\\ud800"}' }, want: null },
    { name: 'number-overflow', files: { 'package.json': '{"version":"1.0.0","n":1e400}' }, want: null },
    { name: 'surrogate-pair', files: { 'package.json': '{"version":"1.0.0","n":"\\ud83d\\ude00"}' }, want: '1.0.0' },
    // Refused anywhere, even where a later duplicate key hides it from JSON.parse.
    { name: 'overflow-under-duplicate', files: { 'package.json': '{"x":1e400,"x":0,"version":"2.0.0"}' }, want: null },
    { name: 'surrogate-under-duplicate', files: { 'package.json': '{"version":"\\udc00","version":"2.0.0"}' }, want: null },
    { name: 'surrogate-key-duplicate', files: { 'package.json': '{"\\ud800":1,"\\ud800":2,"version":"2.0.0"}' }, want: null },
  ];
  for (const c of cases) {
    const file = await packed(c.name, c.files);
    assert.equal(await readArchiveVersion(file), c.want, c.name);
  }
  const unpacked = await packed('unpacked', { 'package.json': pkg('1.0.0') }, { unpack: 'package.json' });
  assert.equal(await readArchiveVersion(unpacked), null, 'unpacked');
});

// Hand-made archive: the two pickles, the JSON header, then the data.
function handMade({ header, data = Buffer.alloc(0), magic = 4, headerSize, payloadSize, jsonLength }) {
  const json = Buffer.isBuffer(header) ? header : Buffer.from(typeof header === 'string' ? header : JSON.stringify(header));
  const padded = (json.length + 4 + 3) & ~3;
  const head = Buffer.alloc(16);
  head.writeUInt32LE(magic, 0);
  head.writeUInt32LE(headerSize ?? padded + 4, 4);
  head.writeUInt32LE(payloadSize ?? padded, 8);
  head.writeUInt32LE(jsonLength ?? json.length, 12);
  return Buffer.concat([head, json, Buffer.alloc(padded - 4 - json.length), data]);
}

const entry = (size, offset = '0', more = {}) => ({ files: { 'package.json': { size, offset, ...more } } });
const body = Buffer.from(pkg('1.0.0'));

test('hand-made archives: every length is checked before it is used', async () => {
  const nest = (n) => '['.repeat(n) + ']'.repeat(n);
  const withNesting = (n) => `{"deep":${nest(n)},"files":{"package.json":{"size":${body.length},"offset":"0"}}}`;
  const cases = [
    { name: 'well formed', bytes: handMade({ header: entry(body.length), data: body }), want: '1.0.0' },
    { name: 'offset into the data', bytes: handMade({ header: entry(body.length, '3'), data: Buffer.concat([Buffer.from('abc'), body]) }), want: '1.0.0' },
    { name: 'size with an integral exponent', bytes: handMade({ header: `{"files":{"package.json":{"size":${body.length}e0,"offset":"0"}}}`, data: body }), want: '1.0.0' },
    { name: 'unpacked false', bytes: handMade({ header: entry(body.length, '0', { unpacked: false }), data: body }), want: '1.0.0' },
    { name: 'nesting 512', bytes: handMade({ header: withNesting(511), data: body }), want: '1.0.0' },
    { name: 'nesting 513', bytes: handMade({ header: withNesting(512), data: body }), want: null },
    { name: 'nesting 100000', bytes: handMade({ header: withNesting(100000), data: body }), want: null },
    { name: 'empty file', bytes: Buffer.alloc(0), want: null },
    { name: 'seven bytes', bytes: Buffer.from([4, 0, 0, 0, 8, 0, 0]), want: null },
    { name: 'first u32 not 4', bytes: handMade({ header: entry(body.length), data: body, magic: 5 }), want: null },
    { name: 'header of 4 GiB', bytes: handMade({ header: entry(body.length), data: body, headerSize: 0xfffffff0 }), want: null },
    { name: 'payload past the header', bytes: handMade({ header: entry(body.length), data: body, payloadSize: 0xfffffffc }), want: null },
    { name: 'string past the payload', bytes: handMade({ header: entry(body.length), data: body, jsonLength: 0xfffffff8 }), want: null },
    { name: 'header size below 8', bytes: handMade({ header: '', headerSize: 4, payloadSize: 0, jsonLength: 0 }), want: null },
    { name: 'size past the end', bytes: handMade({ header: entry(body.length + 1), data: body }), want: null },
    { name: 'offset past the end', bytes: handMade({ header: entry(body.length, '1'), data: body }), want: null },
    { name: 'offset at 2^64-1', bytes: handMade({ header: entry(body.length, '18446744073709551615'), data: body }), want: null },
    { name: 'offset at 2^64', bytes: handMade({ header: entry(body.length, '18446744073709551616'), data: body }), want: null },
    { name: 'offset of 21 digits', bytes: handMade({ header: entry(body.length, '000000000000000000000'), data: body }), want: null },
    { name: 'offset a number', bytes: handMade({ header: entry(body.length, 0), data: body }), want: null },
    { name: 'offset empty', bytes: handMade({ header: entry(body.length, ''), data: body }), want: null },
    { name: 'offset signed', bytes: handMade({ header: entry(body.length, '+0'), data: body }), want: null },
    { name: 'offset hexadecimal', bytes: handMade({ header: entry(body.length, '0x0'), data: body }), want: null },
    { name: 'size a string', bytes: handMade({ header: entry(String(body.length)), data: body }), want: null },
    { name: 'size with a fraction', bytes: handMade({ header: entry(body.length + 0.5), data: body }), want: null },
    { name: 'size negative', bytes: handMade({ header: entry(-1), data: body }), want: null },
    { name: 'size over the cap', bytes: handMade({ header: entry(1024 * 1024 + 1), data: body }), want: null },
    { name: 'link', bytes: handMade({ header: entry(body.length, '0', { link: 'x' }), data: body }), want: null },
    { name: 'files member', bytes: handMade({ header: entry(body.length, '0', { files: {} }), data: body }), want: null },
    { name: 'unpacked', bytes: handMade({ header: entry(body.length, '0', { unpacked: true }), data: body }), want: null },
    { name: 'files not an object', bytes: handMade({ header: { files: [] }, data: body }), want: null },
    { name: 'header an array', bytes: handMade({ header: '[]', data: body }), want: null },
    { name: 'header invalid UTF-8', bytes: handMade({ header: Buffer.concat([Buffer.from(JSON.stringify(entry(body.length)).slice(0, -1)), Buffer.from(',"x":"\xc3"}', 'latin1')]), data: body }), want: null },
    { name: 'header with a BOM', bytes: handMade({ header: `\ufeff${JSON.stringify(entry(body.length))}`, data: body }), want: '1.0.0' },
    { name: 'header with two BOMs', bytes: handMade({ header: `\ufeff\ufeff${JSON.stringify(entry(body.length))}`, data: body }), want: null },
    { name: 'header with trailing bytes', bytes: handMade({ header: `${JSON.stringify(entry(body.length))}x`, data: body }), want: null },
  ];
  for (const c of cases) {
    const file = dir('hand.asar');
    fs.writeFileSync(file, c.bytes);
    assert.equal(await readArchiveVersion(file), c.want, c.name);
  }
});

// Both readers on the same generated archives: JSON with keys repeated at
// every level that matters, values the launch refuses among them.
test('the launch (kavrel-seal pending reads as it does) and this reader agree', async () => {
  const seal = process.env.KAVREL_SEAL;
  if (!seal) throw new Error('KAVREL_SEAL must name the built kavrel-seal (see scripts/test-node.sh)');
  execFileSync(seal, ['keygen', '--out', dir('diff-keyset.json')]);
  let seed = 20260;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor((seed / 2147483648) * n);
  };
  const pick = (list) => list[random(list.length)];
  const refused = ['1e400', '-1e400', `1${'0'.repeat(400)}`, '"\\ud800"', '"\\udc00"', '"\\ud800\\u0041"'];
  const taken = ['0', '-0', '1', '35.0', '3.5e1', '1e-400', '"x"', '"\\ud83d\\ude00"', 'true', 'false', 'null', '[]', '{}'];
  const value = () => (random(15) === 0 ? pick(refused) : pick(taken));
  const object = (members) => `{${members.map(([k, v]) => `${JSON.stringify(k)}:${v}`).join(',')}}`;
  // Members with some keys repeated, mostly with a random value before the
  // one that should count, else after it.
  const repeated = (members) => {
    const out = [...members];
    for (let k = random(3); k > 0; k--) {
      const j = random(out.length);
      out.splice(random(4) === 0 ? j + 1 + random(out.length - j) : random(j + 1), 0, [out[j][0], value()]);
    }
    return out;
  };
  const versions = ['"1.0.0"', '"2.0.0"', '"2.0.0-rc.1"', '"\\u0032.0.0"', '"v1"', '1'];
  const counts = { version: 0, none: 0 };
  const differ = [];
  for (let i = 0; i < 400; i++) {
    const pkgBytes = Buffer.from(object(repeated([['version', pick(versions)], ['name', value()]])));
    const size = random(10) === 0 ? pick(['"1"', '1e400', '-1']) : pick([`${pkgBytes.length}`, `${pkgBytes.length}.0`]);
    const entry = object(repeated([['size', size], ['offset', random(10) === 0 ? pick(['0', '"x"']) : '"0"'],
      ...(random(8) === 0 ? [[pick(['unpacked', 'link', 'files']), value()]] : [])]));
    const files = object(repeated([['package.json', entry], ['main.js', '{"size":0,"offset":"0"}']]));
    const header = object(repeated([['files', files], ['y', value()]]));
    const file = dir('diff.asar');
    fs.writeFileSync(file, handMade({ header, data: pkgBytes }));
    const said = execFileSync(seal, ['pending', '--keyset', dir('diff-keyset.json'), '--asar', file,
      '--out', dir('diff-out'), '--allow-no-version'], { encoding: 'utf8' });
    const launch = /app\.asar version (\S+)/.exec(said)?.[1] ?? null;
    const mine = await readArchiveVersion(file);
    counts[launch === null ? 'none' : 'version']++;
    if (mine !== launch) differ.push(`launch ${launch}, module ${mine}: header ${header} package.json ${pkgBytes}`);
  }
  assert.deepEqual(differ, []);
  // Both outcomes often enough for the comparison to mean something.
  assert.ok(counts.version > 40 && counts.none > 40, JSON.stringify(counts));
});

test('a header string over 64 MiB is refused before it is read', async () => {
  // Sparse: the lengths are consistent and inside the file, only the cap says no.
  const file = dir('huge-header.asar');
  const cases = [
    { jsonLength: 64 * 1024 * 1024 + 1, want: null },
    { jsonLength: 64 * 1024 * 1024, want: null }, // read, then not JSON (zeros)
  ];
  for (const { jsonLength, want } of cases) {
    const head = Buffer.alloc(16);
    head.writeUInt32LE(4, 0);
    head.writeUInt32LE(jsonLength + 8, 4);
    head.writeUInt32LE(jsonLength + 4, 8);
    head.writeUInt32LE(jsonLength, 12);
    fs.writeFileSync(file, head);
    fs.truncateSync(file, 16 + jsonLength);
    const heapBefore = process.memoryUsage().arrayBuffers;
    assert.equal(await readArchiveVersion(file), want, String(jsonLength));
    if (jsonLength > 64 * 1024 * 1024) {
      assert.ok(process.memoryUsage().arrayBuffers - heapBefore < 1024 * 1024, 'nothing allocated');
    }
  }
});

test('mutated archives give a valid version or none, never an error', async () => {
  const file = await packed('mutate', { 'package.json': pkg('1.2.3'), 'main.js': 'x' });
  const original = fs.readFileSync(file);
  let seed = 12345;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const target = dir('mutated.asar');
  for (let i = 0; i < 300; i++) {
    const bytes = Buffer.from(original);
    for (let k = 0; k <= random(4); k++) bytes[random(Math.min(bytes.length, 400))] = random(256);
    fs.writeFileSync(target, bytes.subarray(0, bytes.length - random(3) * random(50)));
    const got = await readArchiveVersion(target);
    assert.ok(got === null || isValidVersion(got), `mutation ${i}: ${got}`);
  }
});

test('an unreadable path rejects with the system error', async () => {
  await assert.rejects(readArchiveVersion(dir('missing.asar')), { code: 'ENOENT' });
});

test('valid and invalid semantic versions', () => {
  const valid = ['0.0.0', '1.2.3', '10.20.30', '1.0.0-0', '1.0.0-alpha.1', '1.0.0-0A.is.legal',
    '1.0.0+001', '1.0.0-rc.1+build.1.x-y', '99999999999999999999999.0.0', '1.0.0--'];
  const invalid = ['1', '1.0', 'v1.0.0', ' 1.0.0', '1.0.0 ', '1.0.0\n', '01.0.0', '1.01.0', '1.0.01',
    '1.0.0-', '1.0.0-01', '1.0.0-a..b', '1.0.0+', '1.0.0+a..b', '1.0.0-a_b', '1.0.0+é', '١.0.0', ''];
  for (const v of valid) assert.equal(isValidVersion(v), true, v);
  for (const v of invalid) assert.equal(isValidVersion(v), false, JSON.stringify(v));
});

test('semantic version precedence', () => {
  // Each row: a < b.
  const ascending = [
    ['1.9.0', '1.10.0'],
    ['1.0.9', '1.0.10'],
    ['9.0.0', '10.0.0'],
    ['99999999999999999999.0.0', '100000000000000000000.0.0'],
    ['2.0.0-rc.1', '2.0.0'],
    ['2.0.0-beta.2', '2.0.0-beta.10'],
    ['2.0.0-alpha.1', '2.0.0-alpha.beta'],
    ['1.0.0-alpha', '1.0.0-alpha.1'],
    ['1.0.0-alpha.beta', '1.0.0-beta'],
    ['1.0.0-beta.11', '1.0.0-rc.1'],
    ['1.0.0-9', '1.0.0-10'],
    ['1.0.0-9', '1.0.0-a'],
    ['1.0.0-Z', '1.0.0-a'],
    ['1.0.0-rc.1+zzz', '1.0.0+aaa'],
  ];
  for (const [a, b] of ascending) {
    assert.equal(compareVersions(a, b), -1, `${a} < ${b}`);
    assert.equal(compareVersions(b, a), 1, `${b} > ${a}`);
  }
  for (const [a, b] of [['1.0.0+a', '1.0.0+b'], ['1.0.0-rc.1+x', '1.0.0-rc.1'], ['3.2.1', '3.2.1']]) {
    assert.equal(compareVersions(a, b), 0, `${a} == ${b}`);
  }
  assert.throws(() => compareVersions('1.0', '1.0.0'), TypeError);
});
