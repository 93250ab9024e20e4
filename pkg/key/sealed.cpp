/*
 * Builds and opens sealed files in three layers, each using a different key from the key set.
 * Writing enciphers the payload under the code key, signs that ciphertext, then encrypts it under
 * the auth key with the signature as additional data. Reading undoes this in reverse, and a layer
 * is touched only after the one outside it has been accepted. Since the signature covers the inner
 * ciphertext, it is checked before the code key is used. Errors are returned as values, and each
 * function stops at its first one.
 */
#include "key/sealed.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "key/aes.h"
#include "key/crypto.h"
#include "sys/secure_random.h"

namespace key {

namespace {

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// The array reference fixes the output at 32 bytes at compile time, the size of a SHA-256 hash.
bool digest(const sys::Bytes& message, unsigned char (&out)[32]) {
  unsigned int len = 0;
  return EVP_Digest(message.data(), message.size(), out, &len, crypto::sha256(), nullptr) == 1 &&
         len == 32;
}

// PSS with SHA-256 and MGF1-SHA-256 on a context already set up for
// signing or verifying.
bool setPss(EVP_PKEY_CTX* ctx, int saltLen) {
  // These setters report failure as zero or a negative number, hence the tests for > 0. The
  // padding goes first because OpenSSL accepts a salt length only in PSS mode.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx, crypto::sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, crypto::sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLen) > 0;
}

}  // namespace

sys::Result<sys::Bytes> signPSS(EVP_PKEY* priKey, const sys::Bytes& message) {
  if (!priKey) return {{}, sys::Error("crypto/rsa: no private key")};
  unsigned char hash[32];
  if (!digest(message, hash)) return {{}, crypto::opensslError("SHA-256")};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priKey, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !setPss(ctx.get(), RSA_PSS_SALTLEN_MAX)) {
    return {{}, crypto::opensslError("RSA-PSS setup")};
  }
  std::size_t len = 0;
  // With a null output this call only reports the room needed, 256 bytes for RSA-2048; the second
  // call signs.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, hash, sizeof hash) != 1) {
    return {{}, crypto::opensslError("RSA-PSS sign")};
  }
  sys::Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash, sizeof hash) != 1) {
    return {{}, crypto::opensslError("RSA-PSS sign")};
  }
  sig.resize(len);
  return {std::move(sig), {}};
}

sys::Error verifyPSS(EVP_PKEY* pubKey, const sys::Bytes& message, const sys::Bytes& signature) {
  const sys::Error failure(kSignatureFailure);
  // The null test guards EVP_PKEY_get_size. For a 2048-bit key any signature not exactly 256 bytes
  // long is refused before any hashing.
  if (!pubKey || signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pubKey))) {
    return failure;
  }
  unsigned char hash[32];
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pubKey, nullptr));
  // The chain stops at the first failed step, so hash and ctx are used only when valid.
  // EVP_PKEY_verify can also return negative values, so it is compared with 1.
  bool ok = digest(message, hash) && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            setPss(ctx.get(), RSA_PSS_SALTLEN_AUTO) &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash, sizeof hash) == 1;
  // OpenSSL's reason is not reported, so its queue is emptied lest a later error pick it up.
  ERR_clear_error();
  return ok ? sys::Error() : failure;
}

sys::Result<sys::Bytes> authEncrypt(const sys::Bytes& key, const sys::Bytes& plaintext,
                                    const sys::Bytes& signature) {
  const EVP_CIPHER* cipher = crypto::aesGcm(key.size());
  if (!cipher) return {{}, crypto::keySizeError(key.size())};
  // Summed in 64 bits so that it cannot wrap where size_t has 32, and checked before the buffer is
  // allocated.
  std::uint64_t total = std::uint64_t{kNonceSize} + signature.size() + plaintext.size() + kTagSize;
  if (auto err = sys::CheckFitsInMemory(total, "sealed file")) return {{}, err};

  sys::Bytes out(static_cast<std::size_t>(total));
  // With a 256-byte signature and 100 bytes of plaintext, total is 384: nonce at 0, signature at
  // 12, body at 268, tag at 368. The pointers stay valid because out is not resized afterwards.
  std::uint8_t* nonce = out.data();
  std::uint8_t* sig = nonce + kNonceSize;
  std::uint8_t* body = sig + signature.size();
  std::uint8_t* tag = body + plaintext.size();
  // GCM breaks down if a nonce repeats under one key, so each call draws a new one.
  if (auto err = sys::SecureRandom(nonce, kNonceSize)) return {{}, err};
  std::copy(signature.begin(), signature.end(), sig);

  crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::uint8_t rest[kTagSize];  // GCM's final step writes nothing
  int n = 0;
  // The order is fixed by GCM: cipher, nonce length, key and nonce, additional data, plaintext,
  // final step, and only then is there a tag to fetch.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      !crypto::cipherAad(ctx.get(), signature.data(), signature.size()) ||
      !crypto::cipherUpdate(ctx.get(), body, plaintext.data(), plaintext.size()) ||
      EVP_EncryptFinal_ex(ctx.get(), rest, &n) != 1 || n != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return {{}, crypto::opensslError("AES-GCM encrypt")};
  }
  return {std::move(out), {}};
}

AuthOpened authDecrypt(const sys::Bytes& key, sys::Bytes ciphertext) {
  AuthOpened r;
  // A 100-byte input stops here with no signature; one of 270 bytes yields its signature but fails
  // below, its body being 2 bytes; one of 284 bytes goes on to decryption with an empty inner
  // blob.
  if (ciphertext.size() < kSealedHeaderSize) {
    r.err = sys::Error(kSealedFileTooShort);
    return r;
  }
  const std::uint8_t* nonce = ciphertext.data();
  const std::uint8_t* sig = nonce + kNonceSize;
  std::uint8_t* body = ciphertext.data() + kSealedHeaderSize;
  // Copied out now because the erase at the end removes the header from the buffer.
  r.signature.assign(sig, sig + kSignatureSize);
  std::size_t bodyLen = ciphertext.size() - kSealedHeaderSize;
  if (bodyLen < kTagSize) {
    r.err = sys::Error(kAuthFailure);
    return r;
  }
  const EVP_CIPHER* cipher = crypto::aesGcm(key.size());
  if (!cipher) {
    r.err = crypto::keySizeError(key.size());
    return r;
  }
  std::size_t innerLen = bodyLen - kTagSize;
  // The tag is always the full 16 bytes; OpenSSL would take a shorter one.
  std::uint8_t tag[kTagSize];
  std::uint8_t rest[kTagSize];  // GCM's final step writes nothing
  std::copy(body + innerLen, body + bodyLen, tag);
  crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // Decrypted in place: a large file is held once, not twice.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      !crypto::cipherAad(ctx.get(), sig, kSignatureSize) ||
      !crypto::cipherUpdate(ctx.get(), body, body, innerLen) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), rest, &n) != 1) {
    ERR_clear_error();
    // The body was decrypted before the tag could be checked, so on failure it may hold
    // unauthenticated plaintext, which must not outlive the call.
    if (innerLen > 0) OPENSSL_cleanse(body, innerLen);
    r.err = sys::Error(kAuthFailure);
    return r;
  }
  // Cuts the tag off, then shifts the inner blob to the front: 384 bytes become 368, then 100. The
  // pointers taken above must not be used after this.
  ciphertext.resize(kSealedHeaderSize + innerLen);
  ciphertext.erase(ciphertext.begin(), ciphertext.begin() + kSealedHeaderSize);
  r.innerBlob = std::move(ciphertext);
  return r;
}

sys::Result<sys::Bytes> sealPayload(const KeySet& keys, const sys::Bytes& payload) {
  auto [inner, err] = encodeAes(keys.codeKey(), payload);
  if (err) return {{}, err};
  auto [sig, serr] = signPSS(keys.privateKey(), inner);
  if (serr) return {{}, serr};
  // authEncrypt writes a signature of any length, but authDecrypt always splits off 256 bytes. The
  // two agree because KeyUse::kAll demands a 2048-bit key.
  return authEncrypt(keys.authKey(), inner, sig);
}

sys::Result<sys::Bytes> VerifyFile(const KeySet& keys, const std::string& in) {
  auto [file, err] = sys::ReadWholeFile(in);
  if (err) return {{}, err};
  AuthOpened opened = authDecrypt(keys.authKey(), std::move(file));
  if (opened.err) return {{}, opened.err};
  // The tag shows only that the writer had the auth key; this ties the inner blob to the private
  // key before it is deciphered.
  if (auto verr = verifyPSS(keys.publicKey(), opened.innerBlob, opened.signature)) {
    return {{}, verr};
  }
  return decodeAes(keys.codeKey(), std::move(opened.innerBlob));
}

}  // namespace key
