/*
 * Builds a double-quoted, escaped form of a text in one pass. Quote has decode read a character,
 * lets printable decide whether its bytes are copied as they are, and otherwise writes a short
 * escape or hex digits through appendHex. It then moves on by the length decode gave, which is at
 * least 1, so bytes that are not UTF-8 cannot stall it.
 */
#include "sys/quote.h"

#include <cstdint>

namespace sys {
namespace {

const char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at s[i]; its length in `len`, or -1 with
// len = 1 when the bytes are no valid encoding.
std::int32_t decode(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b < 0x80) return b;
  std::size_t n;
  std::int32_t r, min;
  // The lead byte gives the length, its payload bits and the smallest value that needs this
  // length. `min` exposes overlong forms: C0 AF decodes to 0x2F, below 0x80, and is rejected.
  if ((b & 0xE0) == 0xC0) {
    n = 2, r = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, r = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, r = b & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Keeps the loop below from reading past the end when a character is cut off.
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    // Six bits per continuation byte: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *len = n;
  return r;
}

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
    std::int32_t r = decode(text, i, &len);
    // Just one byte is escaped and decoding resumes at the next, so a cut-off E2 82 becomes
    // \xe2\x82.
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
