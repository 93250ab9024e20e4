// The %q form of a text: enclosed in double quotes, with a double quote, a
// backslash and every unprintable character escaped by a backslash (\n, \t,
// ..., \xNN for a byte that is not UTF-8, \uXXXX or \UXXXXXXXX for an
// unprintable character).
#pragma once

#include <string>
#include <string_view>

namespace sys {

std::string Quote(std::string_view text);

}  // namespace sys
