'use strict';
// The release key's private half never ships (docs/release-signing.md):
// before a packaged app is released, refuse a trust file setting that is a
// private key, and an app folder (its archive included) that holds an
// Ed25519 private key in PEM, which is what a release key is.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const BEGIN = Buffer.from('-----BEGIN PRIVATE KEY-----');
const END = Buffer.from('-----END PRIVATE KEY-----');
// A PEM block of an Ed25519 key is about 120 bytes; a block is looked for
// this far past its first line.
const BLOCK = 4096;

function refusal(what) {
  return new Error(`kavrel-client build step: ${what}; the release key's private half never ships ` +
    '(keep it outside the app, in your CI\'s secrets)');
}

function isReleaseKey(pem) {
  try {
    return crypto.createPrivateKey(pem.toString('latin1').replace(/\r/g, '')).asymmetricKeyType === 'ed25519';
  } catch {
    return false;
  }
}

// Does the file hold an Ed25519 private key's PEM block? Streamed: the
// tail of each chunk is kept, so a block across two chunks is seen whole.
async function holdsReleaseKey(file) {
  let tail = Buffer.alloc(0);
  for await (const chunk of fs.createReadStream(file, { highWaterMark: 1 << 20 })) {
    const buf = tail.length ? Buffer.concat([tail, chunk]) : chunk;
    for (let at = buf.indexOf(BEGIN); at >= 0; at = buf.indexOf(BEGIN, at + 1)) {
      const end = buf.indexOf(END, at);
      if (end >= 0 && end - at < BLOCK && isReleaseKey(buf.subarray(at, end + END.length))) return true;
    }
    tail = buf.subarray(Math.max(0, buf.length - BLOCK));
  }
  return false;
}

// Every regular file under `dir`; links are not followed.
async function* filesUnder(dir) {
  for (const e of await fs.promises.readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* filesUnder(p);
    else if (e.isFile()) yield p;
  }
}

async function refusePrivateKey(appOutDir, { releaseKeys }) {
  if (releaseKeys) {
    const text = await fs.promises.readFile(releaseKeys).catch((err) => {
      throw new Error(`kavrel-client build step: releaseKeys (KAVREL_RELEASE_KEYS) ${releaseKeys}: ${err.message}`);
    });
    if (text.includes('PRIVATE KEY')) {
      throw refusal(`releaseKeys (KAVREL_RELEASE_KEYS) ${releaseKeys} is a private key, not the trust file release-keys.json`);
    }
  }
  for await (const file of filesUnder(appOutDir)) {
    if (await holdsReleaseKey(file)) throw refusal(`${file} in the packaged app holds a release key's private key`);
  }
}

module.exports = { refusePrivateKey, holdsReleaseKey };
