// JSON reading shared by the signed documents' parsers (private to the key
// module). The rules are the ones a JavaScript reader applies too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "key/envelope.h"
#include "sys/error.h"
#include "sys/file.h"

namespace key::signed_json {

// JSON text as JSON.parse would take it: UTF-8, no byte-order mark, no NUL
// byte (nlohmann-json would stop reading there). False on anything else.
bool Parse(const std::uint8_t* data, std::size_t n, nlohmann::json* out);
inline bool Parse(const sys::Bytes& b, nlohmann::json* out) {
  return Parse(b.data(), b.size(), out);
}

// An integer a JavaScript number holds exactly, within [lo, hi] (hi at most
// 2^53 - 1): 35 and 35.0 alike.
bool Integer(const nlohmann::json& j, std::uint64_t lo, std::uint64_t hi, std::uint64_t* out);
// A member `name` of object `o` that is a string.
const std::string* String(const nlohmann::json& o, const char* name);
// 64 lowercase hex digits.
bool IsSha256Hex(std::string_view s);

// An envelope from a parsed JSON value (a root inside the trust file).
sys::Result<Envelope> EnvelopeFrom(const nlohmann::json& j);

inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

}  // namespace key::signed_json
