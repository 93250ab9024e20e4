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

// JSON text is read as the launch reads it (nlohmann-json's SAX parser,
// pkg/asar/archive_version.cpp): one pass that builds nothing, so time is
// linear in the text and memory is the text itself. Invalid JSON, a root
// that is not an object, nesting past MAX_DEPTH, a number too large for a
// double (which JSON.parse would take for Infinity) and an escaped lone
// surrogate (which JSON.parse would keep) refuse the whole text, wherever
// they stand, a key repeated later included. The handler sees what the
// launch's does: key(depth, start, end) for each key, value(depth, kind,
// start, end) with the depth of the container holding the value (0: the
// root), close(depth) when the container whose members are at `depth` ends.

const KIND_OBJECT = 0;
const KIND_ARRAY = 1;
const KIND_STRING = 2;
const KIND_NUMBER = 3;
const KIND_TRUE = 4;
const KIND_OTHER = 5;
const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const HEX4 = /[0-9A-Fa-f]{4}/y;

function skipSpace(text, i) {
  for (;;) {
    const c = text.charCodeAt(i);
    if (c !== 0x20 && c !== 0x0a && c !== 0x0d && c !== 0x09) return i;
    i++;
  }
}

function hexAt(text, i) {
  HEX4.lastIndex = i;
  return HEX4.test(text) ? parseInt(text.slice(i, i + 4), 16) : -1;
}

// The index of the quote that ends the string opening at `i`, or -1 when
// the string is not one the launch takes.
function stringEnd(text, i) {
  for (let j = i + 1; j < text.length; j++) {
    const c = text.charCodeAt(j);
    if (c === 0x22) return j;
    if (c < 0x20) return -1;
    if (c !== 0x5c) continue;
    const e = text.charCodeAt(++j);
    if (e === 0x75) {
      const u = hexAt(text, j + 1);
      if (u < 0 || (u >= 0xdc00 && u <= 0xdfff)) return -1;
      j += 4;
      if (u >= 0xd800 && u <= 0xdbff) {
        if (text.charCodeAt(j + 1) !== 0x5c || text.charCodeAt(j + 2) !== 0x75) return -1;
        const low = hexAt(text, j + 3);
        if (low < 0xdc00 || low > 0xdfff) return -1;
        j += 6;
      }
    } else if (!(e === 0x22 || e === 0x5c || e === 0x2f || e === 0x62 || e === 0x66 || e === 0x6e || e === 0x72 || e === 0x74)) {
      return -1;
    }
  }
  return -1;
}

function stringAt(text, start, end) {
  const raw = text.slice(start, end);
  return raw.includes('\\') ? JSON.parse(`"${raw}"`) : raw;
}

// True when `text` is a JSON object the launch's parser takes.
function scanJson(text, handler) {
  const n = text.length;
  const isObject = new Uint8Array(MAX_DEPTH + 1);
  let depth = 0;
  let i = skipSpace(text, 0);
  // Reads a key and its colon at `i`; the index after them, or -1.
  const key = (at) => {
    if (text.charCodeAt(at) !== 0x22) return -1;
    const end = stringEnd(text, at);
    if (end < 0) return -1;
    handler.key(depth, at + 1, end);
    const colon = skipSpace(text, end + 1);
    return text.charCodeAt(colon) === 0x3a ? skipSpace(text, colon + 1) : -1;
  };
  for (;;) {
    // A value at `i`.
    const c = text.charCodeAt(i);
    if (depth === 0 && c !== 0x7b) return false;
    if (c === 0x7b || c === 0x5b) {
      if (depth >= MAX_DEPTH) return false;
      handler.value(depth, c === 0x7b ? KIND_OBJECT : KIND_ARRAY, i, i);
      isObject[++depth] = c === 0x7b ? 1 : 0;
      i = skipSpace(text, i + 1);
      if (text.charCodeAt(i) !== (c === 0x7b ? 0x7d : 0x5d)) {
        if (c === 0x7b && (i = key(i)) < 0) return false;
        continue;
      }
      handler.close(depth--);
      i++;
    } else if (c === 0x22) {
      const end = stringEnd(text, i);
      if (end < 0) return false;
      handler.value(depth, KIND_STRING, i + 1, end);
      i = end + 1;
    } else if (c === 0x74 && text.startsWith('true', i)) {
      handler.value(depth, KIND_TRUE, i, i + 4);
      i += 4;
    } else if ((c === 0x66 && text.startsWith('false', i)) || (c === 0x6e && text.startsWith('null', i))) {
      handler.value(depth, KIND_OTHER, i, i);
      i += c === 0x66 ? 5 : 4;
    } else {
      NUMBER.lastIndex = i;
      if (!NUMBER.test(text)) return false;
      if (!Number.isFinite(Number(text.slice(i, NUMBER.lastIndex)))) return false;
      handler.value(depth, KIND_NUMBER, i, NUMBER.lastIndex);
      i = NUMBER.lastIndex;
    }
    // After a value: a comma, the end of containers, or the end of the text.
    for (;;) {
      i = skipSpace(text, i);
      if (depth === 0) return i === n;
      const d = text.charCodeAt(i);
      if (d === 0x2c) {
        i = skipSpace(text, i + 1);
        if (isObject[depth] && (i = key(i)) < 0) return false;
        break;
      }
      if (d !== (isObject[depth] ? 0x7d : 0x5d)) return false;
      handler.close(depth--);
      i++;
    }
  }
}

// UTF-8 bytes as text, or null. The decoder drops one leading byte-order
// mark, as the launch's parser does; a second one is not JSON.
function decode(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// What the header says of files["package.json"], or null when the header
// is not one the launch reads. A key repeated: the last one counts.
function packageEntry(bytes) {
  const text = decode(bytes);
  if (text === null) return null;
  let rootKey = '';
  let filesKey = '';
  let entryKey = '';
  let filesOpen = false;
  let entryOpen = false;
  let filesIsObject = false;
  let entry = null;
  const fresh = (found) => ({ found, folder: false, link: false, unpacked: false, offset: null, size: null });
  const ok = scanJson(text, {
    key(depth, start, end) {
      if (depth === 1) rootKey = stringAt(text, start, end);
      if (depth === 2 && filesOpen) filesKey = stringAt(text, start, end);
      if (depth === 3 && entryOpen) entryKey = stringAt(text, start, end);
    },
    value(depth, kind, start, end) {
      if (depth === 1 && rootKey === 'files') {
        filesIsObject = kind === KIND_OBJECT;
        filesOpen = filesIsObject;
        entry = null;
      } else if (depth === 2 && filesOpen && filesKey === 'package.json') {
        entry = fresh(kind === KIND_OBJECT);
        entryOpen = entry.found;
      } else if (depth === 3 && entryOpen) {
        if (entryKey === 'files') entry.folder = true;
        else if (entryKey === 'link') entry.link = true;
        else if (entryKey === 'unpacked') entry.unpacked = kind === KIND_TRUE;
        else if (entryKey === 'offset') entry.offset = kind === KIND_STRING ? stringAt(text, start, end) : null;
        else if (entryKey === 'size') {
          const v = kind === KIND_NUMBER ? Number(text.slice(start, end)) : -1;
          entry.size = Number.isInteger(v) && v >= 0 ? v : null;
        }
      }
    },
    close(depth) {
      if (depth === 2) filesOpen = false;
      if (depth === 3) entryOpen = false;
    },
  });
  return ok && filesIsObject && entry && entry.found ? entry : null;
}

// The "version" of package.json's bytes when it is a string, else null.
function packageVersion(bytes) {
  const text = decode(bytes);
  if (text === null) return null;
  let key = '';
  let version = null;
  const ok = scanJson(text, {
    key(depth, start, end) {
      if (depth === 1) key = stringAt(text, start, end);
    },
    value(depth, kind, start, end) {
      if (depth === 1 && key === 'version') version = kind === KIND_STRING ? stringAt(text, start, end) : null;
    },
    close() {},
  });
  return ok ? version : null;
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
  const entry = packageEntry(headerBytes);
  if (!entry || entry.folder || entry.link || entry.unpacked) return null;

  const offsetText = entry.offset;
  if (offsetText === null || !/^[0-9]{1,20}$/.test(offsetText)) return null;
  const offset = BigInt(offsetText);
  if (offset > UINT64_MAX) return null;
  const size = entry.size;
  if (size === null || size > MAX_PACKAGE_JSON) return null;
  const start = dataStart + offset;
  if (start + BigInt(size) > fileSize) return null;

  const bytes = await readAt(fh, Number(start), size);
  if (!bytes) return null;
  const version = packageVersion(bytes);
  return version !== null && SEMVER.test(version) ? version : null;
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
