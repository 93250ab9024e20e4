/*
 * Reads the system clock, which may jump when the time is set.
 */
#include <chrono>

#include "sys/clock.h"

namespace sys {

std::int64_t WallClockNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace sys
