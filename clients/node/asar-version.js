'use strict';
// The version of an app.asar: the "version" of the package.json at its root,
// read with exactly the rule kavrel-client's launch uses, so that what the
// app stages and what a launch installs are decided alike. Any archive that
// does not follow the rule has no version (null); only I/O errors throw.

const fs = require('./archive-fs');

const MAX_HEADER_JSON = 64 * 1024 * 1024;
const MAX_PACKAGE_JSON = 1024 * 1024;
const MAX_DEPTH = 512;
const UINT64_MAX = (1n << 64n) - 1n;

const SEMVER =
  /^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$/;

// Exactly `length` bytes at `position`, or null when the file ends first.
async function readAt(fh, position, length) {
  const buf = Buffer.alloc(length);
  let done = 0;
  while (done < length) {
    const { bytesRead } = await fh.read(buf, done, length - done, position + done);
    if (bytesRead === 0) return null;
    done += bytesRead;
  }
  return buf;
}

// Nesting depth of JSON text, counted outside strings; exact for valid JSON,
// and invalid JSON is refused by the parse anyway. Runs before the parse so
// that nothing recurses unbounded.
function tooDeep(text) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++; // backslash: skip the escaped character
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x7b || c === 0x5b) {
      if (++depth > MAX_DEPTH) return true;
    } else if (c === 0x7d || c === 0x5d) {
      depth--;
    }
  }
  return false;
}

const LONE_SURROGATE = /\p{Cs}/u;

// JSON.parse accepts two things the launch's parser (nlohmann-json) refuses:
// a number too large for a double (Infinity) and an escaped lone surrogate.
function strict(key, value) {
  if (LONE_SURROGATE.test(key)) throw new SyntaxError('lone surrogate');
  if (typeof value === 'number' && !Number.isFinite(value)) throw new SyntaxError('number overflow');
  if (typeof value === 'string' && LONE_SURROGATE.test(value)) throw new SyntaxError('lone surrogate');
  return value;
}

// A JSON object from UTF-8 bytes, or null. The decoder drops one leading
// byte-order mark, as the launch's parser does; a second one is not JSON.
function parseObject(bytes) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
  if (tooDeep(text)) return null;
  let value;
  try {
    value = JSON.parse(text, strict);
  } catch {
    return null;
  }
  return isObject(value) ? value : null;
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function member(object, key) {
  return Object.hasOwn(object, key) ? object[key] : undefined;
}

// The version string of the archive open as `fh`, or null.
async function versionOfHandle(fh) {
  const fileSize = BigInt((await fh.stat({ bigint: true })).size);
  const sizePickle = await readAt(fh, 0, 8);
  if (!sizePickle || sizePickle.readUInt32LE(0) !== 4) return null;
  const headerSize = sizePickle.readUInt32LE(4);
  const dataStart = 8n + BigInt(headerSize);
  if (dataStart > fileSize) return null;

  const lengths = await readAt(fh, 8, 8);
  if (!lengths) return null;
  const payloadSize = lengths.readUInt32LE(0);
  const jsonLength = lengths.readUInt32LE(4);
  if (payloadSize + 4 > headerSize || jsonLength + 4 > payloadSize) return null;
  if (jsonLength > MAX_HEADER_JSON) return null;
  const headerBytes = await readAt(fh, 16, jsonLength);
  if (!headerBytes) return null;
  const header = parseObject(headerBytes);
  if (!header) return null;

  const files = member(header, 'files');
  if (!isObject(files)) return null;
  const entry = member(files, 'package.json');
  if (!isObject(entry)) return null;
  if (Object.hasOwn(entry, 'files') || Object.hasOwn(entry, 'link')) return null;
  if (member(entry, 'unpacked') === true) return null;

  const offsetText = member(entry, 'offset');
  if (typeof offsetText !== 'string' || !/^[0-9]{1,20}$/.test(offsetText)) return null;
  const offset = BigInt(offsetText);
  if (offset > UINT64_MAX) return null;
  const size = member(entry, 'size');
  if (typeof size !== 'number' || !Number.isInteger(size) || size < 0) return null;
  if (size > MAX_PACKAGE_JSON) return null;
  const start = dataStart + offset;
  if (start + BigInt(size) > fileSize) return null;

  const bytes = await readAt(fh, Number(start), size);
  if (!bytes) return null;
  const pkg = parseObject(bytes);
  if (!pkg) return null;
  const version = member(pkg, 'version');
  return typeof version === 'string' && SEMVER.test(version) ? version : null;
}

// The version of the archive at `file`, or null when it has none. Rejects
// only when the file cannot be opened or read.
async function readArchiveVersion(file) {
  const fh = await fs.promises.open(file, 'r');
  try {
    return await versionOfHandle(fh);
  } finally {
    await fh.close();
  }
}

function isValidVersion(version) {
  return typeof version === 'string' && SEMVER.test(version);
}

// Digit strings of any length, without leading zeros: shorter is smaller.
function compareDigits(a, b) {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareIdentifiers(a, b) {
  const an = /^[0-9]+$/.test(a);
  const bn = /^[0-9]+$/.test(b);
  if (an && bn) return compareDigits(a, b);
  if (an !== bn) return an ? -1 : 1; // numeric identifiers come first
  return a < b ? -1 : a > b ? 1 : 0; // ASCII order
}

// Semantic version 2.0.0 precedence: -1, 0 or 1. Build metadata is ignored.
function compareVersions(a, b) {
  const ma = SEMVER.exec(a);
  const mb = SEMVER.exec(b);
  if (!ma) throw new TypeError(`not a semantic version: ${JSON.stringify(a)}`);
  if (!mb) throw new TypeError(`not a semantic version: ${JSON.stringify(b)}`);
  for (let i = 1; i <= 3; i++) {
    const c = compareDigits(ma[i], mb[i]);
    if (c !== 0) return c;
  }
  const pa = ma[4] === undefined ? null : ma[4].split('.');
  const pb = mb[4] === undefined ? null : mb[4].split('.');
  if (!pa || !pb) return pa === pb ? 0 : pa ? -1 : 1; // a release is above its prereleases
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const c = compareIdentifiers(pa[i], pb[i]);
    if (c !== 0) return c;
  }
  return pa.length === pb.length ? 0 : pa.length < pb.length ? -1 : 1;
}

// The launch's rule: a pending archive replaces an installed one only when it
// has a version and the installed one has none or a lower one.
function isNewer(pending, installed) {
  if (pending === null) return false;
  return installed === null || compareVersions(pending, installed) > 0;
}

module.exports = {
  readArchiveVersion,
  versionOfHandle,
  compareVersions,
  isValidVersion,
  isNewer,
  MAX_HEADER_JSON,
  MAX_PACKAGE_JSON,
  MAX_DEPTH,
};
