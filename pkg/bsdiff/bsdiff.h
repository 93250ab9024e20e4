// The bsdiff 4 patch generator: the patches pkg/bspatch and Debian's
// bspatch apply ("BSDIFF40", bzip2-compressed control, diff and extra
// blocks), made with a suffix array from libdivsufsort and a match search
// whose cost per byte is bounded, so that no input makes it quadratic.
#pragma once

#include <cstdint>

#include "sys/error.h"
#include "sys/file.h"

namespace bsdiff {

// The memory a patch of contents of these sizes takes at least, the two
// contents included: old + new + the suffix array (4 or 8 bytes per old
// byte), its table of two-byte prefixes and 8 bytes for every 64th suffix;
// about 5.125 old + new below 2 GiB of old content, 9.125 old + new above.
// The control entries and the compressed patch come on top, small for two
// releases of one file. UINT64_MAX when the sum does not fit in 64 bits.
std::uint64_t MemoryNeeded(std::uint64_t oldSize, std::uint64_t newSize);

// Makes the patch that turns `oldData` into `newData`. Memory: the old
// content's suffix array (4 bytes a byte below 2 GiB, 8 above, where the
// process can hold that) beside the two contents and the compressed patch;
// where most matches are short (binaries), a filter of half the old
// content's size on top, when the process can get it.
// A size the process cannot hold gives "... too large to hold in memory"
// before anything is allocated for it.
//
// The new content is scanned in parts of `partSize` bytes, side by side on
// `threads` threads (0: the machine's cores); each part starts afresh, which
// costs a few bytes of patch at each boundary. Each part's control entries
// then keep only the matches that pay for themselves (entries.h). The patch
// depends on the contents and `partSize` only, not on the machine or the
// number of threads.
constexpr std::uint64_t kDefaultPartSize = std::uint64_t{16} << 20;
sys::Result<sys::Bytes> MakePatch(const std::uint8_t* oldData, std::uint64_t oldSize,
                                  const std::uint8_t* newData, std::uint64_t newSize,
                                  std::uint64_t partSize = kDefaultPartSize, unsigned threads = 0);

}  // namespace bsdiff
