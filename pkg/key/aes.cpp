#include "key/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "key/crypto.h"
#include "sys/secure_random.h"

namespace key {

namespace {

// Runs CFB over `in` into `out` (same length) with the given IV.
sys::Error runCfb(const sys::Bytes& key, const std::uint8_t* iv, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t n, bool encrypt) {
  const EVP_CIPHER* cipher = crypto::aesCfb(key.size());
  if (!cipher) return crypto::keySizeError(key.size());
  crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
    return crypto::opensslError("AES-CFB setup");
  }
  if (!crypto::cipherUpdate(ctx.get(), out, in, n)) return crypto::opensslError("AES-CFB");
  return {};
}

}  // namespace

sys::Result<sys::Bytes> encodeAes(const sys::Bytes& key, const sys::Bytes& plaintext) {
  if (!crypto::aesCfb(key.size())) return {{}, crypto::keySizeError(key.size())};
  if (auto err = sys::CheckFitsInMemory(std::uint64_t{plaintext.size()} + kIvSize, "blob")) {
    return {{}, err};
  }
  sys::Bytes out(kIvSize + plaintext.size());
  if (auto err = sys::SecureRandom(out.data(), kIvSize)) return {{}, err};
  if (auto err =
          runCfb(key, out.data(), plaintext.data(), out.data() + kIvSize, plaintext.size(), true)) {
    return {{}, err};
  }
  return {std::move(out), {}};
}

sys::Result<sys::Bytes> decodeAes(const sys::Bytes& key, sys::Bytes ciphertext) {
  if (ciphertext.size() < kIvSize) return {{}, sys::Error(kInnerBlobTooShort)};
  std::uint8_t* value = ciphertext.data() + kIvSize;
  std::size_t n = ciphertext.size() - kIvSize;
  if (auto err = runCfb(key, ciphertext.data(), value, value, n, false)) return {{}, err};
  // Moved forward over the IV; the last 16 bytes' old place is cleansed, so
  // no copy of the value stays above its end.
  std::memmove(ciphertext.data(), value, n);
  OPENSSL_cleanse(ciphertext.data() + n, kIvSize);
  ciphertext.resize(n);
  return {std::move(ciphertext), {}};
}

}  // namespace key
