// The token file's name: Base64 of the decimal text of T1 + R, where R is a
// uniform draw below T2 from a fixed-seed generator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sys/error.h"

namespace client {

// A source of non-negative 63-bit numbers, each call the next one.
using Draw63 = std::function<std::uint64_t()>;

// R: uniform in [0, t2), by rejection of the draws that would bias a
// reduction modulo t2. Fails for t2 <= 0.
sys::Result<std::int64_t> DrawOffset(std::int64_t t2, const Draw63& draw);
// The same from the top 63 bits of a std::mt19937_64 with a fixed seed,
// started afresh on each call.
sys::Result<std::int64_t> DrawOffset(std::int64_t t2);

// The name for clock readings t1 then t2. Fails when no offset can be drawn
// or t1 + R does not fit into 63 bits.
sys::Result<std::string> TokenFileName(std::int64_t t1, std::int64_t t2, const Draw63& draw);
sys::Result<std::string> TokenFileName(std::int64_t t1, std::int64_t t2);

// Standard Base64 (RFC 4648) with padding.
std::string Base64(const std::string& bytes);

}  // namespace client
