/*
 * Makes a token file name from two clock readings: an offset drawn below t2 is added to t1 and the
 * decimal sum encoded. Without a caller's draw function a new fixed-seed sequence starts, so equal
 * readings give equal names.
 */
#include "token_name.h"

#include <openssl/evp.h>

#include <memory>
#include <random>

namespace client {
namespace {

// Any fixed value will do: the name only has to be fresh, not secret.
constexpr std::uint64_t kTokenSeed = 0x6b617672656c3031ULL;

Draw63 fixedSeedDraw() {
  auto gen = std::make_shared<std::mt19937_64>(kTokenSeed);
  return [gen] { return (*gen)() >> 1; };
}

}  // namespace

sys::Result<std::int64_t> DrawOffset(std::int64_t t2, const Draw63& draw) {
  if (t2 <= 0) return {0, sys::Error("系统时钟早于1970-01-01,无法生成令牌文件名")};
  const std::uint64_t n = static_cast<std::uint64_t>(t2);
  const std::uint64_t range = std::uint64_t{1} << 63;
  // For n = 3, 2^63 % 3 is 2, so the top two draws are rejected and each remainder is equally
  // likely; a power of two rejects none.
  const std::uint64_t limit = range - range % n;  // draws at or above it would bias x % n
  for (;;) {
    std::uint64_t x = draw();
    if (x < limit) return {static_cast<std::int64_t>(x % n), {}};
  }
}

sys::Result<std::int64_t> DrawOffset(std::int64_t t2) { return DrawOffset(t2, fixedSeedDraw()); }

sys::Result<std::string> TokenFileName(std::int64_t t1, std::int64_t t2, const Draw63& draw) {
  auto [r, err] = DrawOffset(t2, draw);
  if (err) return {"", err};
  std::int64_t randomNum;
  if (t1 < 0 || __builtin_add_overflow(t1, r, &randomNum)) {
    return {"", sys::Error("系统时钟超出范围,无法生成令牌文件名")};
  }
  // Decimal digits never encode to '/' or '+', so the name stays a single path component.
  return {Base64(std::to_string(randomNum)), {}};
}

sys::Result<std::string> TokenFileName(std::int64_t t1, std::int64_t t2) {
  return TokenFileName(t1, t2, fixedSeedDraw());
}

std::string Base64(const std::string& bytes) {
  // One byte extra for the NUL that EVP_EncodeBlock writes but does not count: 19 digits take 28
  // characters in a buffer of 29.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace client
