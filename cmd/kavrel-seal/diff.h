// kavrel-seal diff: a bsdiff 4 patch from one release's file to the next.
#pragma once

#include <string>

#include "sys/error.h"

namespace seal {

// Writes the patch that turns `oldPath`'s content into `newPath`'s to
// `out`, staged beside it, flushed and renamed like every output of the
// tool. Both inputs must be regular files (a pipe or folder is refused) and
// are read whole first, so a failure reading either leaves `out` as it was.
sys::Error Diff(const std::string& oldPath, const std::string& newPath, const std::string& out);

}  // namespace seal
