// UTF-8 <-> UTF-16 for the Win32 boundary. Invalid input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

// The character at s[i]: its code point, and its length in *len; -1 with
// *len = 1 when the bytes there are no valid UTF-8 (overlong, surrogate,
// past U+10FFFF, cut short).
std::int32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t* len);

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

#ifdef _WIN32
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
#endif

}  // namespace sys
