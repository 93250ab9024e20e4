// kavrel-seal diff: a bsdiff 4 patch from one release's file to the next.
#pragma once

#include <cstdint>
#include <string>

#include "sys/error.h"

namespace seal {

// Writes the patch that turns `oldPath`'s content into `newPath`'s to
// `out`, staged beside it, flushed and renamed like every output of the
// tool. Both inputs must be regular files (a pipe or folder is refused) and
// are read whole first, so a failure reading either leaves `out` as it was.
// A pair that the memory available now cannot hold (CheckDiffMemory) is
// refused from the sizes before anything is read.
sys::Error Diff(const std::string& oldPath, const std::string& newPath, const std::string& out);

// Refuses, with both figures, a pair whose patch needs more memory than
// `available` bytes (bsdiff::MemoryNeeded).
sys::Error CheckDiffMemory(std::uint64_t oldSize, std::uint64_t newSize, std::uint64_t available);

}  // namespace seal
