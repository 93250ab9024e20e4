// OpenSSL plumbing shared by the key module's sources: algorithms fetched
// once per run, and failure values worded from OpenSSL's error queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys/error.h"

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_st EVP_MD;

namespace key::crypto {

// Starts OpenSSL for a short run: no configuration file (the command line is
// the program's only configuration, and a planted openssl.cnf must not load
// providers into it) and no clean-up at exit (the process is ending anyway).
void Init();

// AES in CFB mode with 128-bit segments, and AES-GCM, for a key of 16, 24
// or 32 bytes; null for any other key length or when the algorithm is
// missing.
const EVP_CIPHER* aesCfb(std::size_t keyLen);
const EVP_CIPHER* aesGcm(std::size_t keyLen);
const EVP_MD* sha256();

// "crypto/aes: invalid key size N".
sys::Error keySizeError(std::size_t keyLen);
// "crypto: <what>: <OpenSSL's reason>"; empties OpenSSL's error queue.
sys::Error opensslError(const char* what);

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// EVP_CipherUpdate in pieces that fit its int lengths; out may equal in.
// Only for stream-like modes (CFB, GCM), where output length equals input.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n);
// Feeds additional authenticated data to GCM.
bool cipherAad(EVP_CIPHER_CTX* ctx, const std::uint8_t* aad, std::size_t n);

}  // namespace key::crypto
