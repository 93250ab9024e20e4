// Failures of read, write, flush and close cannot be provoked on an ordinary file,
// so the Linux test programs that link this put their own read, pread, write,
// fsync and close in front of the C library's. While a plan is armed they fail for the
// files it names, found by the descriptor's path in /proc/self/fd. A name
// that ends in '*' stands for every path that starts with what is before it
// (files staged under a random name).
// Their own open can also put a FIFO in a file's place at the moment it
// is opened, after whatever the caller looked at before.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct FaultPlan {
  std::string writeFails;               // canonical path whose writes may fail
  int failWriteAfter = -1;              // writes to it that succeed before ENOSPC; -1: none
  std::string syncFails;                // canonical path whose fsync fails with EIO
  std::vector<std::string> closeFails;  // canonical paths whose close fails with EIO
  std::string renameFails;              // canonical source path whose rename fails with EIO
  // Instead of failing, the process ends at once (_exit(137)), as a run
  // that is killed at that moment would: for tests that fork first.
  bool exitAtFault = false;
  int writes = 0;
  std::vector<std::string> closed;  // every path closed while armed, in order
  std::string fifoAtOpen;           // path, as given to open, replaced by a FIFO once
  // Canonical path whose content is rewritten in place (same file, new
  // bytes) just before the first read() of it: a file that changes after a
  // reader looked at it with pread() and before it streams it.
  std::string rewriteAtRead;
  std::string rewriteWith;
  int swaps = 0;           // replacements and rewrites made
  std::string readFails;   // canonical path whose reads may fail with EIO
  int failReadAfter = -1;  // reads of it that succeed first; -1: none
  int reads = 0;
  std::string preadFails;  // canonical path whose positional reads fail with EIO
};

// Arms `plan` for the life of this object; one at a time.
class ArmedFaults {
 public:
  explicit ArmedFaults(FaultPlan& plan);
  ~ArmedFaults();
  ArmedFaults(const ArmedFaults&) = delete;
  ArmedFaults& operator=(const ArmedFaults&) = delete;
};

}  // namespace testing_support
