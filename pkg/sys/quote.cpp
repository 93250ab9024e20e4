#include "sys/quote.h"

#include <cstdint>

#include "sys/utf.h"

namespace sys {
namespace {

const char kHex[] = "0123456789abcdef";

// Controls, separators other than the ASCII space, format characters,
// private use and noncharacters.
bool printable(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask finds the last two code points of any plane, such as 0xFFFE and 0x1FFFF.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

void appendHex(std::string* out, std::uint32_t v, int digits) {
  // Highest digit first, with leading zeros: 0x7F in 2 digits gives "7f".
  for (int k = digits - 1; k >= 0; --k) *out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    std::int32_t r = DecodeUtf8(text, i, &len);
    if (r < 0) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(&out, static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(&out, static_cast<std::uint32_t>(r), 4);
          } else {
            out += "\\U";
            appendHex(&out, static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace sys
