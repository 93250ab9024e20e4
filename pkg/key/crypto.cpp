/*
 * Wraps the OpenSSL pieces that the key code shares: algorithm objects, error values and chunked
 * cipher calls. Algorithms are fetched on first use and kept in function statics, so callers
 * borrow the pointers and must not free them. The cipher helpers take lengths of size_t and split
 * them to fit OpenSSL's int parameters.
 */
#include "key/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <string>

namespace key::crypto {

namespace {

// Explicit fetches keep OpenSSL 3 from looking the algorithm up again on
// every use. The objects live until the process ends.
const EVP_CIPHER* fetchCipher(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// 2^30 bytes, so 2.5 GiB goes through in calls of 1, 1 and 0.5 GiB.
constexpr std::size_t kMaxChunk = INT_MAX / 2 + 1;  // 1 GiB; fits every int length

}  // namespace

void Init() {
  // The static makes later calls do nothing. Init has to come before other OpenSSL use, since the
  // library initialises itself on first need and these options would then come too late.
  static const bool done =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)done;
}

const EVP_CIPHER* aesCfb(std::size_t keyLen) {
  switch (keyLen) {
    case 16: {
      static const EVP_CIPHER* c = fetchCipher("AES-128-CFB");
      return c;
    }
    case 24: {
      static const EVP_CIPHER* c = fetchCipher("AES-192-CFB");
      return c;
    }
    case 32: {
      static const EVP_CIPHER* c = fetchCipher("AES-256-CFB");
      return c;
    }
    default:
      return nullptr;
  }
}

const EVP_CIPHER* aesGcm(std::size_t keyLen) {
  switch (keyLen) {
    case 16: {
      static const EVP_CIPHER* c = fetchCipher("AES-128-GCM");
      return c;
    }
    case 24: {
      static const EVP_CIPHER* c = fetchCipher("AES-192-GCM");
      return c;
    }
    case 32: {
      static const EVP_CIPHER* c = fetchCipher("AES-256-GCM");
      return c;
    }
    default:
      return nullptr;
  }
}

const EVP_MD* sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

sys::Error keySizeError(std::size_t keyLen) {
  return sys::Error("crypto/aes: invalid key size " + std::to_string(keyLen));
}

sys::Error opensslError(const char* what) {
  std::string msg = std::string("crypto: ") + what;
  // Takes the oldest queued error, the first thing that went wrong. The rest are cleared below, so
  // they cannot show up in the message of a later failure.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return sys::Error(msg);
}

void CipherCtxDeleter::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  while (n > 0) {
    std::size_t chunk = n < kMaxChunk ? n : kMaxChunk;
    int got = 0;
    // CFB and GCM put out as many bytes as they take in, so any other count is treated as a
    // failure. With n of 0 the loop is skipped and the result is true.
    if (EVP_CipherUpdate(ctx, out, &got, in, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(got) != chunk) {
      return false;
    }
    out += chunk;
    in += chunk;
    n -= chunk;
  }
  return true;
}

bool cipherAad(EVP_CIPHER_CTX* ctx, const std::uint8_t* aad, std::size_t n) {
  while (n > 0) {
    std::size_t chunk = n < kMaxChunk ? n : kMaxChunk;
    int got = 0;
    // A null output pointer tells OpenSSL that the input is additional authenticated data, which
    // is covered by the tag but yields no output.
    if (EVP_CipherUpdate(ctx, nullptr, &got, aad, static_cast<int>(chunk)) != 1) return false;
    aad += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace key::crypto
