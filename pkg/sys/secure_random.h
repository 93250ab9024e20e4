// The cryptographically secure random source: CryptGenRandom on Windows,
// getrandom(2) on Linux.
#pragma once

#include <cstddef>

#include "sys/error.h"

namespace sys {

Error SecureRandom(void* buf, std::size_t n);

}  // namespace sys
