// Plain open and open64 are both defined below; with 64-bit offsets asked
// for, <fcntl.h> would turn the first into the second.
#undef _FILE_OFFSET_BITS

#include "fault_injection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace testing_support {
namespace {

// Null means that the functions below go straight to the kernel. The pointer is shared by the
// whole process without a lock, so arm and disarm it while no other thread is doing file work.
FaultPlan* g_plan = nullptr;

std::string fdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  // readlink adds no terminating zero, so the length comes from n. A descriptor that cannot be
  // resolved gives an empty path.
  ssize_t n = ::readlink(link, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

bool matches(const std::string& path, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    // Compares without the star: "/d/new-*" checks the first seven characters, so "/d/new-81"
    // matches and "/d/ne" does not.
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return path == pattern;
}

// errno for the caller, or the end of the process when the plan says so.
int fault(int err) {
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, so what is on disk
  // stays as it was at the fault.
  if (g_plan->exitAtFault) ::_exit(137);
  errno = err;
  return -1;
}

int openAt(const char* path, int flags, mode_t mode) {
  if (g_plan && !g_plan->fifoAtOpen.empty() && g_plan->fifoAtOpen == path) {
    // Cleared before the swap, so it happens once and later opens of the path get the FIFO.
    g_plan->fifoAtOpen.clear();
    if (::unlink(path) == 0 && ::mkfifo(path, 0600) == 0) ++g_plan->swaps;
  }
  // A direct system call, since calling open here would come back to the definition below.
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
}

mode_t modeArg(int flags, va_list ap) {
  // The mode may be read only when the caller passed one. O_TMPFILE shares a bit with O_DIRECTORY,
  // so the whole mask is compared, not just tested for overlap.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

}  // namespace

// Only the address is kept. The plan must outlive this object, and its counters are updated in
// place for the test to read.
ArmedFaults::ArmedFaults(FaultPlan& plan) { g_plan = &plan; }
ArmedFaults::~ArmedFaults() { g_plan = nullptr; }

}  // namespace testing_support

using testing_support::fault;
using testing_support::fdPath;
using testing_support::g_plan;
using testing_support::matches;
using testing_support::modeArg;
using testing_support::openAt;

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(path, flags, mode);
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  if (g_plan && !g_plan->rewriteAtRead.empty() && fdPath(fd) == g_plan->rewriteAtRead) {
    const std::string path = g_plan->rewriteAtRead;
    g_plan->rewriteAtRead.clear();
    // Truncating in place keeps the same inode, so the descriptor about to be read sees the new
    // bytes. Direct system calls keep this rewrite out of the plan's own write faults and list of
    // closes.
    int w = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0));
    if (w >= 0) {
      const std::string& bytes = g_plan->rewriteWith;
      if (::syscall(SYS_write, w, bytes.data(), bytes.size()) == static_cast<long>(bytes.size())) {
        ++g_plan->swaps;
      }
      ::syscall(SYS_close, w);
    }
  }
  // The order matters: the counter moves only for reads of the named file. With failReadAfter at 1
  // the first read compares 0 and passes, the second compares 1 and fails, as do later ones.
  if (g_plan && g_plan->failReadAfter >= 0 && matches(fdPath(fd), g_plan->readFails) &&
      g_plan->reads++ >= g_plan->failReadAfter) {
    return fault(EIO);
  }
  return ::syscall(SYS_read, fd, buf, n);
}

// Positional reads (pread) are what a reader by offset uses.
extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  if (g_plan && !g_plan->preadFails.empty() && matches(fdPath(fd), g_plan->preadFails)) {
    return fault(EIO);
  }
  return ::syscall(SYS_pread64, fd, buf, n, static_cast<off64_t>(offset));
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off64_t offset) {
  if (g_plan && !g_plan->preadFails.empty() && matches(fdPath(fd), g_plan->preadFails)) {
    return fault(EIO);
  }
  return ::syscall(SYS_pread64, fd, buf, n, offset);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  // Counted as in read, but with ENOSPC. A failed write never reaches the kernel, so the file
  // keeps just what earlier writes put there.
  if (g_plan && g_plan->failWriteAfter >= 0 && matches(fdPath(fd), g_plan->writeFails) &&
      g_plan->writes++ >= g_plan->failWriteAfter) {
    return fault(ENOSPC);
  }
  return ::syscall(SYS_write, fd, buf, n);
}

extern "C" int fsync(int fd) {
  if (g_plan && !g_plan->syncFails.empty() && matches(fdPath(fd), g_plan->syncFails)) {
    return fault(EIO);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// The descriptor is really closed; only the result says otherwise.
extern "C" int close(int fd) {
  // Looked up first, because the link in /proc is gone once the descriptor is closed.
  std::string path = g_plan ? fdPath(fd) : "";
  int rc = static_cast<int>(::syscall(SYS_close, fd));
  if (g_plan && rc == 0) {
    g_plan->closed.push_back(path);
    const auto& fails = g_plan->closeFails;
    if (std::any_of(fails.begin(), fails.end(),
                    [&](const std::string& p) { return matches(path, p); })) {
      return fault(EIO);
    }
  }
  return rc;
}

extern "C" int rename(const char* from, const char* to) {
  // There is no descriptor to resolve here, so the name is compared with the source path exactly
  // as the caller wrote it.
  if (g_plan && !g_plan->renameFails.empty() && matches(from, g_plan->renameFails)) {
    return fault(EIO);
  }
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}
