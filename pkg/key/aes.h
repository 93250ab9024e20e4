// The AES-CFB pair that opens key items and makes and opens the inner blob
// of a sealed file. Blob form: a 16-byte IV, then the value enciphered with
// AES in CFB mode with 128-bit segments; the ciphertext is exactly as long
// as the value. The form carries no check: a wrong key gives wrong bytes.
#pragma once

#include <cstddef>

#include "sys/error.h"
#include "sys/file.h"

namespace key {

inline constexpr std::size_t kIvSize = 16;

// Failure for a blob shorter than its IV.
inline constexpr const char* kInnerBlobTooShort = "inner blob too short";

// A blob of 16 + plaintext.size() bytes with a fresh IV from the secure
// random source. Keys of 16, 24 or 32 bytes; others give the key-size
// failure.
sys::Result<sys::Bytes> encodeAes(const sys::Bytes& key, const sys::Bytes& plaintext);

// The value held in `ciphertext`, ciphertext.size() - 16 bytes. Deciphered
// in the buffer it is given, so a moved-in blob is never copied; the buffer
// keeps its capacity, and the 16 bytes above the value are cleansed.
sys::Result<sys::Bytes> decodeAes(const sys::Bytes& key, sys::Bytes ciphertext);

}  // namespace key
