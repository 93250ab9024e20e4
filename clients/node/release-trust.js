'use strict';
// Release trust (docs/release-signing.md in the source tree): DSSE
// envelopes signed with Ed25519 release keys, the trust file
// release-keys.json and its rotation, and release statements. The key set
// ships with every installation; these keys' private halves never do, so
// an update's trust rests here. Every refusal is a TrustError whose reason
// the callers pass on under their own error code.

const crypto = require('node:crypto');
const path = require('node:path');
// The keys folder, as files (never into an archive).
const fs = require('./archive-fs');

const TYPE_ROOT = 'application/vnd.kavrel.root+json';
const TYPE_RELEASE = 'application/vnd.kavrel.release+json';
const TYPE_FEED = 'application/vnd.kavrel.feed+json';
const KEYS_FILE = 'release-keys.json';
const STATEMENT_FILE = 'release.json';
const MAX_DOC_BYTES = 64 * 1024;
const MAX_SIGNATURES = 8;
const MAX_ROOTS = 64;
const MAX_KEYS = 8;
// Far deeper than any of these documents; JSON.parse and JSON.stringify
// recurse, and a value nested 100,000 deep must be a refusal, not a
// RangeError.
const MAX_JSON_DEPTH = 64;
const SHA256 = /^[0-9a-f]{64}$/;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

class TrustError extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// True when no array or object in the JSON text nests deeper than `max`.
function depthWithin(text, max) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x7b || c === 0x5b) {
      if (++depth > max) return false;
    } else if (c === 0x7d || c === 0x5d) depth--;
  }
  return true;
}

// The JSON value of UTF-8 bytes (or text), or undefined: not UTF-8, not
// JSON, or nested too deep.
function parseJson(bytes) {
  let text = bytes;
  if (typeof text !== 'string') {
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      return undefined;
    }
  }
  if (!depthWithin(text, MAX_JSON_DEPTH)) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Standard padded Base64 in its one canonical spelling, or null.
function base64(text, maxBytes) {
  if (typeof text !== 'string' || text.length > Math.ceil(maxBytes / 3) * 4 || !BASE64.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

// DSSE's pre-authentication encoding: what a signature covers.
function pae(type, payload) {
  return Buffer.concat([Buffer.from(`DSSEv1 ${Buffer.byteLength(type)} ${type} ${payload.length} `), payload]);
}

// An envelope of `type`: { payload, signatures: [{ keyid, sig }] }.
function readEnvelope(value, type, reason, what) {
  const bad = (why) => new TrustError(reason, `${what} is not a valid signed envelope: ${why}`);
  if (!isObject(value)) throw bad('not a JSON object');
  if (value.payloadType !== type) throw bad(`its payloadType is not ${type}`);
  const payload = base64(value.payload, Number.MAX_SAFE_INTEGER);
  if (payload === null) throw bad('its payload is not Base64');
  if (!Array.isArray(value.signatures)) throw bad('no signatures list');
  if (value.signatures.length > MAX_SIGNATURES) throw bad(`more than ${MAX_SIGNATURES} signatures`);
  const signatures = value.signatures.map((s) => {
    const sig = isObject(s) ? base64(s.sig, 64) : null;
    if (sig === null || sig.length !== 64 || typeof s.keyid !== 'string' || !SHA256.test(s.keyid)) {
      throw bad('a signature is not { keyid, sig } with a 64-byte sig');
    }
    return { keyid: s.keyid, sig };
  });
  return { type, payload, signatures };
}

// The key id of the first signature that verifies under `keys` (a Map of
// key id to public key), or null. Untrusted key ids are skipped.
function signedBy(envelope, keys) {
  const data = pae(envelope.type, envelope.payload);
  for (const { keyid, sig } of envelope.signatures) {
    const key = keys.get(keyid);
    if (key && crypto.verify(null, data, key, sig)) return keyid;
  }
  return null;
}

// A root's payload: { version, keys }, version `expected`.
function readRoot(envelope, expected, reason, what) {
  const bad = (why) => new TrustError(reason, `${what}: root ${expected} ${why}`);
  const root = parseJson(envelope.payload);
  if (!isObject(root) || root.kavrelRoot !== 1) throw bad('is not a kavrelRoot 1 object');
  if (root.version !== expected) throw bad(`has version ${Number.isSafeInteger(root.version) ? root.version : 'none'}`);
  if (!Array.isArray(root.keys) || root.keys.length < 1 || root.keys.length > MAX_KEYS) {
    throw bad(`does not list 1 to ${MAX_KEYS} keys`);
  }
  const keys = new Map();
  for (const k of root.keys) {
    const der = isObject(k) ? base64(k.publicKey, 64) : null;
    if (der === null || typeof k.keyid !== 'string') throw bad('has a key that is not { keyid, publicKey }');
    if (crypto.createHash('sha256').update(der).digest('hex') !== k.keyid) throw bad('has a key id that is not its key\'s SHA-256');
    let key;
    try {
      key = crypto.createPublicKey({ key: der, format: 'der', type: 'spki' });
    } catch {
      key = null;
    }
    if (!key || key.asymmetricKeyType !== 'ed25519') throw bad('has a key that is not an Ed25519 public key');
    keys.set(k.keyid, key);
  }
  return { version: expected, keys };
}

// The roots of a trust file's bytes, as envelopes (nothing verified yet).
function readTrustFile(bytes, reason, what) {
  const bad = (why) => new TrustError(reason, `${what} is not a valid trust file: ${why}`);
  if (bytes.length > MAX_DOC_BYTES) throw bad(`larger than ${MAX_DOC_BYTES} bytes`);
  const file = parseJson(bytes);
  if (!isObject(file) || file.kavrelKeys !== 1) throw bad('not a kavrelKeys 1 object');
  if (!Array.isArray(file.roots) || file.roots.length < 1 || file.roots.length > MAX_ROOTS) {
    throw bad(`it does not hold 1 to ${MAX_ROOTS} roots`);
  }
  return file.roots.map((r, i) => readEnvelope(r, TYPE_ROOT, reason, `${what}: root ${i + 1}`));
}

// Root n+1 after `current` (root n): signed by a key of root n, then by
// one of its own.
function nextRoot(current, envelope, reason, what) {
  const version = current.version + 1;
  if (signedBy(envelope, current.keys) === null) {
    throw new TrustError(reason, `${what}: root ${version} is not signed by a key of root ${current.version}`);
  }
  const next = readRoot(envelope, version, reason, what);
  if (signedBy(envelope, next.keys) === null) throw new TrustError(reason, `${what}: root ${version} is not signed by a key of its own`);
  return next;
}

// The last root of a trust file, verified from its own root 1 on.
function verifyChain(roots, reason, what) {
  const first = readRoot(roots[0], 1, reason, what);
  if (signedBy(roots[0], first.keys) === null) throw new TrustError(reason, `${what}: root 1 is not signed by a key of its own`);
  let current = first;
  for (let i = 1; i < roots.length; i++) current = nextRoot(current, roots[i], reason, what);
  return current;
}

// The trust after taking each root of an offered file above `current`, in
// order; any failure refuses the offered file as a whole.
function advance(current, roots, reason, what) {
  let at = current;
  for (let i = current.version; i < roots.length; i++) at = nextRoot(at, roots[i], reason, what);
  return at;
}

// A regular file of at most MAX_DOC_BYTES, read from one open handle;
// anything else rejects (ENOENT as the system's own error). Opened without
// blocking, so a FIFO put there is refused rather than waited on.
const READ_FLAGS = process.platform === 'win32' ? 'r' : fs.constants.O_RDONLY | fs.constants.O_NONBLOCK;
async function readSmallFile(file) {
  const fh = await fs.promises.open(file, READ_FLAGS);
  try {
    const st = await fh.stat();
    if (!st.isFile()) throw new Error('not a regular file');
    if (st.size > MAX_DOC_BYTES) throw new Error(`larger than ${MAX_DOC_BYTES} bytes`);
    const bytes = Buffer.alloc(MAX_DOC_BYTES + 1);
    let n = 0;
    for (let r; n < bytes.length && (r = (await fh.read(bytes, n, bytes.length - n, n)).bytesRead) > 0; ) n += r;
    if (n > MAX_DOC_BYTES) throw new Error(`larger than ${MAX_DOC_BYTES} bytes`);
    return bytes.subarray(0, n);
  } finally {
    await fh.close();
  }
}

// The installation's trust: the last root of KEYSDIR/release-keys.json,
// verified, or null when there is none. A file there that cannot be read,
// parsed or verified is KEYS_UNUSABLE: no update is trusted then.
async function installedTrust(keysDir) {
  const file = path.join(keysDir, KEYS_FILE);
  let bytes;
  try {
    bytes = await readSmallFile(file);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new TrustError('KEYS_UNUSABLE', `${file} cannot be read: ${err.message}`);
  }
  const roots = readTrustFile(bytes, 'KEYS_UNUSABLE', file);
  return { file, current: verifyChain(roots, 'KEYS_UNUSABLE', file) };
}

// The keys to check a release with: the installation's trust advanced along
// `offered` (a trust file's bytes, or null), or, for an installation that
// trusts no key yet, the offered file's own chain (what a launch adopts).
function trustFor(installed, offered, what) {
  if (offered === null) return installed ? installed.current : null;
  const roots = readTrustFile(offered, 'KEYS_INVALID', what);
  return installed ? advance(installed.current, roots, 'KEYS_INVALID', what) : verifyChain(roots, 'KEYS_INVALID', what);
}

function digestOk(v) {
  return typeof v === 'string' && SHA256.test(v);
}

// A release statement's payload, checked whole; verified under `keys`
// unless `keys` is null (an installation that trusts no key and was given
// no trust file: nothing to check it against).
function readStatement(bytes, keys, what) {
  const bad = (why) => new TrustError('STATEMENT_INVALID', `${what} ${why}`);
  if (bytes.length > MAX_DOC_BYTES) throw bad(`is larger than ${MAX_DOC_BYTES} bytes`);
  const value = parseJson(bytes);
  if (value === undefined) throw bad('is not JSON');
  const envelope = readEnvelope(value, TYPE_RELEASE, 'STATEMENT_INVALID', what);
  if (keys !== null && signedBy(envelope, keys) === null) throw bad('is not signed by a trusted release key');
  const s = parseJson(envelope.payload);
  if (!isObject(s) || s.kavrelRelease !== 1) throw bad('is not a kavrelRelease 1 statement');
  const size = (v) => Number.isSafeInteger(v) && v >= 0;
  if (typeof s.version !== 'string' || s.version.length > 256) throw bad('has no valid version');
  if (!Array.isArray(s.channels) || !s.channels.every((c) => typeof c === 'string')) throw bad('has no channels list');
  if (!isObject(s.archive) || !size(s.archive.size) || !digestOk(s.archive.sha256)) throw bad('has no valid archive');
  if (!isObject(s.manifest) || !digestOk(s.manifest.sha256)) throw bad('has no valid manifest');
  if (!Array.isArray(s.patches)) throw bad('has no patches list');
  for (const p of s.patches) {
    if (!isObject(p) || !size(p.size) || !digestOk(p.sha256) || !digestOk(p.baseSha256) || p.newSize !== s.archive.size) {
      throw bad('has a patch that is not { size, sha256, baseSha256, newSize } of its archive');
    }
  }
  return {
    version: s.version,
    channels: s.channels,
    archive: { size: s.archive.size, sha256: s.archive.sha256 },
    manifestSha256: s.manifest.sha256,
    patches: s.patches.map((p) => ({ size: p.size, sha256: p.sha256, baseSha256: p.baseSha256 })),
  };
}

module.exports = {
  TrustError,
  TYPE_FEED,
  KEYS_FILE,
  STATEMENT_FILE,
  MAX_DOC_BYTES,
  parseJson,
  base64,
  readEnvelope,
  signedBy,
  installedTrust,
  readSmallFile,
  trustFor,
  readStatement,
};
