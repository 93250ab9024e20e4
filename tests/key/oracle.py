#!/usr/bin/python3
"""An independent implementation of the key set and sealed-file format, on
python3-cryptography, to check ours against.

  oracle.py fixtures DIR
      Writes DIR/keyset.json (a fresh key set), protected files sealed with
      PSS salts of 0, 32 and 222 bytes over payloads of 0, 17 and 4096 bytes,
      a launch token for pid 4242, and a manifest for DIR/app.asar.
  oracle.py keysets DIR
      Writes two fresh, unrelated key sets: DIR/keyset.json and
      DIR/other-keyset.json.
  oracle.py open KEYSET SEALED EXPECTED
      Opens SEALED with the key set, checks that the signature uses the
      longest salt, and compares the payload with the file EXPECTED.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PAYLOAD_SIZES = (0, 17, 4096)
SALTS = (0, 32, 222)
TOKEN_PID = 4242


def payload(n):
    """The fixture payload of n bytes; the C++ side makes the same bytes."""
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


def cfb(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CFB(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def encode_aes(key, value):
    iv = os.urandom(16)
    return iv + cfb(key, iv, value, True)


def decode_aes(key, blob):
    if len(blob) < 16:
        raise ValueError("inner blob too short")
    return cfb(key, blob[:16], blob[16:], False)


def pss(salt):
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt)


def seal(keys, data, salt):
    inner = encode_aes(keys["code"], data)
    sig = keys["private"].sign(inner, pss(salt), hashes.SHA256())
    assert len(sig) == 256
    nonce = os.urandom(12)
    return nonce + sig + AESGCM(keys["auth"]).encrypt(nonce, inner, sig)


def open_sealed(keys, blob):
    if len(blob) < 268:
        raise ValueError("sealed file too short")
    nonce, sig, body = blob[:12], blob[12:268], blob[268:]
    inner = AESGCM(keys["auth"]).decrypt(nonce, body, sig)
    keys["public"].verify(sig, inner, pss(padding.PSS.AUTO), hashes.SHA256())
    # Our writer signs with the longest salt the modulus allows.
    keys["public"].verify(sig, inner, pss(padding.PSS.MAX_LENGTH), hashes.SHA256())
    return decode_aes(keys["code"], inner)


def load_keyset(path):
    with open(path, "rb") as f:
        doc = json.load(f)
    gate = base64.b64decode(doc["lifeGateKey"], validate=True)
    assert len(gate) == 32, "gate key length"
    item = lambda name: decode_aes(gate, base64.b64decode(doc[name], validate=True))
    keys = {"code": item("codeKeyByte"), "auth": item("authKeyByte")}
    assert len(keys["code"]) == 32 and len(keys["auth"]) == 32, "AES key length"
    pri_pem = item("privateKeyPemByte")
    pub_pem = item("publicKeyPemByte")
    assert pri_pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----"), "private key is not PKCS#1"
    assert pub_pem.startswith(b"-----BEGIN PUBLIC KEY-----"), "public key is not SPKI"
    keys["private"] = serialization.load_pem_private_key(pri_pem, password=None)
    keys["public"] = serialization.load_pem_public_key(pub_pem)
    assert isinstance(keys["public"], rsa.RSAPublicKey) and keys["public"].key_size == 2048
    assert keys["private"].public_key().public_numbers() == keys["public"].public_numbers(), \
        "keys are not one pair"
    return keys


def make_keyset(path):
    gate, code, auth = os.urandom(32), os.urandom(32), os.urandom(32)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pri_pem = key.private_bytes(serialization.Encoding.PEM,
                                serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
    pub_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    b64 = lambda b: base64.b64encode(b).decode("ascii")
    doc = {
        "lifeGateKey": b64(gate),
        "codeKeyByte": b64(encode_aes(gate, code)),
        "authKeyByte": b64(encode_aes(gate, auth)),
        "privateKeyPemByte": b64(encode_aes(gate, pri_pem)),
        "publicKeyPemByte": b64(encode_aes(gate, pub_pem)),
        "comment": "made by the test oracle",
    }
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    keyset = os.path.join(out, "keyset.json")
    make_keyset(keyset)
    keys = load_keyset(keyset)
    for n in PAYLOAD_SIZES:
        write(os.path.join(out, "payload-%d.bin" % n), payload(n))
        for salt in SALTS:
            write(os.path.join(out, "sealed-%d-salt%d.bin" % (n, salt)),
                  seal(keys, payload(n), salt))
    write(os.path.join(out, "token-%d.bin" % TOKEN_PID), seal(keys, str(TOKEN_PID).encode(), 32))
    asar = os.urandom(100000)
    write(os.path.join(out, "app.asar"), asar)
    digest = hashlib.sha256(asar).hexdigest().encode("ascii")
    write(os.path.join(out, "asar.key"), seal(keys, digest, 0))


def main(argv):
    if len(argv) == 3 and argv[1] == "fixtures":
        fixtures(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "keysets":
        os.makedirs(argv[2], exist_ok=True)
        make_keyset(os.path.join(argv[2], "keyset.json"))
        make_keyset(os.path.join(argv[2], "other-keyset.json"))
        return 0
    if len(argv) == 5 and argv[1] == "open":
        keys = load_keyset(argv[2])
        with open(argv[3], "rb") as f:
            got = open_sealed(keys, f.read())
        with open(argv[4], "rb") as f:
            want = f.read()
        if got != want:
            print("payload differs: %d bytes, want %d" % (len(got), len(want)), file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
