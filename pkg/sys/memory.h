// Memory the process can still get, and memory it holds but no longer needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/error.h"

namespace sys {

// Gives the whole pages inside [p, p + n) back to the system while the
// allocation they belong to stays valid: their content is lost, and they come
// back as fresh pages if written again. Meant for a large buffer that is
// consumed front to back. Only a request: when the system declines, nothing
// changes.
void DiscardPages(void* p, std::size_t n);

// How many bytes this process can still allocate and use, as the system
// counts them now: a figure for refusing a job that cannot fit, not a
// promise.
// POSIX (Linux): MemAvailable plus SwapFree from /proc/meminfo, less where a
// memory cgroup of the process (v1 or v2, its ancestors included) allows
// less. Beyond them the kernel's OOM killer ends a process whose pages it
// cannot back, however much it was allowed to allocate.
// Windows: the smaller of the commit the system can still give
// (ullAvailPageFile) and the process's free address space (ullAvailVirtual,
// 2 GiB in all for a 32-bit program that is not large-address-aware).
Result<std::uint64_t> AvailableMemory();

}  // namespace sys
