// Wall clock in nanoseconds since 1970-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>

namespace sys {

std::int64_t WallClockNanos();

}  // namespace sys
