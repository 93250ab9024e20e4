// Makes data/release-node.json once: release-signing documents made by
// Node's crypto alone, so that the C++ reader is checked against an outside
// implementation (and its signatures against Node's, Ed25519 being
// deterministic). Run: node tests/key/make_release_fixture.js > tests/key/data/release-node.json
'use strict';
const crypto = require('node:crypto');

const pae = (type, payload) =>
  Buffer.concat([
    Buffer.from(`DSSEv1 ${Buffer.byteLength(type)} ${type} ${payload.length} `),
    payload,
  ]);

function key() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const spki = publicKey.export({ type: 'spki', format: 'der' });
  return {
    privateKey,
    pem: privateKey.export({ type: 'pkcs8', format: 'pem' }),
    spki,
    keyid: crypto.createHash('sha256').update(spki).digest('hex'),
  };
}

function envelope(type, payloadObj, signers) {
  const payload = Buffer.from(JSON.stringify(payloadObj));
  return {
    payloadType: type,
    payload: payload.toString('base64'),
    signatures: signers.map((k) => ({
      keyid: k.keyid,
      sig: crypto.sign(null, pae(type, payload), k.privateKey).toString('base64'),
    })),
  };
}

const rootType = 'application/vnd.kavrel.root+json';
const releaseType = 'application/vnd.kavrel.release+json';
const a = key();
const b = key();
const pub = (k) => ({ keyid: k.keyid, publicKey: k.spki.toString('base64') });
const trust = {
  kavrelKeys: 1,
  roots: [
    envelope(rootType, { kavrelRoot: 1, version: 1, keys: [pub(a)] }, [a]),
    envelope(rootType, { kavrelRoot: 1, version: 2, keys: [pub(b)] }, [a, b]),
  ],
};
const hex = (c) => c.repeat(64);
const statement = envelope(
  releaseType,
  {
    kavrelRelease: 1,
    version: '1.2.0-beta.1+build.7',
    channels: ['latest', 'beta'],
    archive: { size: 329453, sha256: hex('a') },
    manifest: { sha256: hex('b') },
    patches: [{ size: 354, sha256: hex('c'), baseSha256: hex('d'), newSize: 329453 }],
  },
  [b],
);
const message = Buffer.from('kavrel release \u00e9\n\u0000');
process.stdout.write(
  JSON.stringify(
    {
      privateKeyPem: a.pem,
      publicKey: a.spki.toString('base64'),
      keyid: a.keyid,
      message: message.toString('base64'),
      messageSig: crypto.sign(null, pae(releaseType, message), a.privateKey).toString('base64'),
      trustFile: JSON.stringify(trust),
      statement: JSON.stringify(statement),
    },
    null,
    1,
  ) + '\n',
);
