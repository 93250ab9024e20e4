#include "sys/file_lock.h"

namespace sys {

Result<bool> FileLock::TryLockExclusive() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [held, err] = tryExclusiveOnce();
    if (!held || err) return {held, err};
    if (heldFileIsAtPath()) return {true, {}};
    // Removed or replaced: a hold on it keeps no one else out.
    auto [reopened, openErr] = Open(path_);
    *this = std::move(reopened);
    if (openErr) return {false, {}};
  }
  return {false, {}};
}

}  // namespace sys
