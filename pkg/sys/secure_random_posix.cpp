/*
 * Fills a buffer from getrandom, looping because a call may deliver fewer bytes than asked or be
 * interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "sys/secure_random.h"
#include "sys/system_error.h"

namespace sys {

Error SecureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t k = ::getrandom(p, n, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return LastSystemErrorNoPath("getrandom");
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

}  // namespace sys
