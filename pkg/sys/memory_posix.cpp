#include "sys/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace sys {

void DiscardPages(void* p, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + n) / page * page;
  // Private anonymous pages read back as zeros after this; the caller has
  // said it will not read them.
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace sys
