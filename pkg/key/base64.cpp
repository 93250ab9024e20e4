/*
 * Turns bytes into padded Base64 text and back. The encoder packs three bytes into a 24-bit number
 * and cuts it into four 6-bit indexes into the alphabet. The decoder gathers characters into
 * groups of four and reverses that, refusing a group as soon as it breaks a rule.
 */
#include "key/base64.h"

namespace key {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The one or two bytes left over are shifted to the top of the 24 bits, with zeros below. For
  // the single byte 0x66, v is 0x660000, the indexes are 25 and 32, and the text is "Zg==".
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// On false, *out may still hold the bytes of the groups decoded before the bad one, so callers
// must go by the return value.
bool decodeBase64(std::string_view text, sys::Bytes* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  char quad[4];
  int have = 0;
  bool ended = false;  // a padded quad was seen; nothing may follow
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return false;
    quad[have++] = c;
    if (have < 4) continue;
    have = 0;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      if (quad[k] == '=') {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;  // data after padding inside a quad
        v[k] = valueOf(quad[k]);
        if (v[k] < 0) return false;
      }
    }
    if (pad > 2) return false;
    // Canonical only: the bits that padding leaves over must be zero, so
    // one text never stands for the bytes of another ("Zh==" is not "Zg==").
    if ((pad == 2 && (v[1] & 15) != 0) || (pad == 1 && (v[2] & 3) != 0)) return false;
    std::uint32_t w = (static_cast<std::uint32_t>(v[0]) << 18) |
                      (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out->push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) out->push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out->push_back(static_cast<std::uint8_t>(w));
    if (pad > 0) ended = true;
  }
  // Characters left in an unfinished group make the text invalid. Empty text, or only line breaks,
  // decodes to no bytes and succeeds.
  return have == 0;
}

}  // namespace key
