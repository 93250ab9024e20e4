// Sealed files: a 12-byte GCM nonce, a 256-byte RSASSA-PSS signature of the
// inner blob (in the clear, and the GCM additional data), then the inner
// blob encrypted with AES-GCM under the auth key and its 16-byte tag. The
// inner blob is the payload under the code key (see aes.h). A file is 300
// bytes longer than its payload.
#pragma once

#include <cstddef>
#include <string>

#include "key/keyset.h"
#include "sys/error.h"
#include "sys/file.h"

namespace key {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kSignatureSize = 256;
inline constexpr std::size_t kTagSize = 16;
// Nonce and signature field: the shortest input authDecrypt takes.
inline constexpr std::size_t kSealedHeaderSize = kNonceSize + kSignatureSize;
// Everything but the payload.
inline constexpr std::size_t kSealedOverhead = kSealedHeaderSize + 16 + kTagSize;

// The outer layer does not authenticate (any change, or another auth key).
inline constexpr const char* kAuthFailure = "cipher: message authentication failed";
// Every way a signature can fail to verify.
inline constexpr const char* kSignatureFailure = "crypto/rsa: verification error";
// A file shorter than nonce and signature field.
inline constexpr const char* kSealedFileTooShort = "sealed file too short";

// RSASSA-PSS over SHA-256, MGF1-SHA-256, with the longest salt the modulus
// allows (222 bytes for RSA-2048). The signature is as long as the modulus.
sys::Result<sys::Bytes> signPSS(EVP_PKEY* priKey, const sys::Bytes& message);
// Accepts salts of any length; the signature must be as long as the
// modulus. Every failure is kSignatureFailure.
sys::Error verifyPSS(EVP_PKEY* pubKey, const sys::Bytes& message, const sys::Bytes& signature);

// nonce || signature || GCM(plaintext, aad = signature) || tag.
sys::Result<sys::Bytes> authEncrypt(const sys::Bytes& key, const sys::Bytes& plaintext,
                                    const sys::Bytes& signature);

struct AuthOpened {
  sys::Bytes innerBlob;  // empty on failure
  sys::Bytes signature;  // the signature field, also on kAuthFailure
  sys::Error err;
};
// Splits and decrypts a sealed file. Shorter than 268 bytes:
// kSealedFileTooShort and no signature field; a body shorter than a tag or a
// tag mismatch: kAuthFailure. Decrypted in the buffer it is given, which
// becomes the inner blob, so a moved-in file is never copied.
AuthOpened authDecrypt(const sys::Bytes& key, sys::Bytes ciphertext);

// The writer: encodeAes under the code key, signPSS with the private key,
// authEncrypt under the auth key. Needs a key set usable for KeyUse::kAll.
sys::Result<sys::Bytes> sealPayload(const KeySet& keys, const sys::Bytes& payload);

// Opens the protected file at `in` and returns its payload. The first
// failure is returned: the file system's (a file that is not regular
// included), kSealedFileTooShort, kAuthFailure, kSignatureFailure,
// kInnerBlobTooShort. The file is held in memory once, not once per layer.
sys::Result<sys::Bytes> VerifyFile(const KeySet& keys, const std::string& in);

}  // namespace key
