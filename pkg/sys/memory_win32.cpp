#include "sys/memory.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "sys/system_error.h"

namespace sys {

void DiscardPages(void* p, std::size_t n) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::uintptr_t page = info.dwPageSize;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + n) / page * page;
  if (first >= last) return;
  auto* at = reinterpret_cast<void*>(first);
  const std::size_t size = last - first;
  // MEM_RESET drops the content without decommitting; unlocking pages that
  // were never locked then takes them out of the working set (it reports
  // ERROR_NOT_LOCKED, which is expected).
  if (VirtualAlloc(at, size, MEM_RESET, PAGE_NOACCESS) != nullptr) VirtualUnlock(at, size);
}

Result<std::uint64_t> AvailableMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return {0, LastSystemErrorNoPath("GlobalMemoryStatusEx")};
  return {std::min<std::uint64_t>(status.ullAvailPageFile, status.ullAvailVirtual), {}};
}

}  // namespace sys
