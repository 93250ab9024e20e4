// Standard Base64 (RFC 4648) with padding, for the stored key set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/file.h"

namespace key {

std::string encodeBase64(const std::uint8_t* data, std::size_t n);
inline std::string encodeBase64(const sys::Bytes& b) { return encodeBase64(b.data(), b.size()); }

// Strict decoding: the standard alphabet, whole quads, "=" only as final
// padding, zero bits left over by the padding. Line breaks (CR, LF) are skipped. False on anything else.
bool decodeBase64(std::string_view text, sys::Bytes* out);

}  // namespace key
