// Key sets for the key module's tests, generated once per test process
// (RSA key generation is slow), and small byte helpers.
#pragma once

#include <string>
#include <string_view>

#include "key/key.h"

namespace keytest {

// A fresh, usable key set as JSON text, and the same set loaded.
const std::string& KeySetJson();
const key::KeySet& Keys();
// A second, unrelated usable key set.
const std::string& OtherKeySetJson();
const key::KeySet& OtherKeys();

sys::Bytes ToBytes(std::string_view s);
std::string ToString(const sys::Bytes& b);
// n bytes that cover every byte value, control and non-UTF-8 bytes included.
sys::Bytes PatternBytes(std::size_t n);

// Seals `payload` layer by layer with keys taken from different sets, to
// make files that are damaged in one known way.
sys::Bytes SealWith(const sys::Bytes& codeKey, EVP_PKEY* privateKey, const sys::Bytes& authKey,
                    const sys::Bytes& payload);

}  // namespace keytest
