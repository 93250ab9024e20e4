// UTF-8 <-> UTF-16 for the Win32 boundary. Invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace sys {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

#ifdef _WIN32
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
#endif

}  // namespace sys
