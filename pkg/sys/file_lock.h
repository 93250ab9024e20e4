// An advisory lock held through an open lock file. The system drops it
// when the holder ends, however it ends, so a killed run never leaves a
// lock behind. POSIX: an open file description lock (F_OFD_SETLK) on the
// first byte; Windows: LockFileEx on the same byte.
#pragma once

#include <string>

#include "sys/error.h"

namespace sys {

class FileLock {
 public:
  // Opens the lock file at `path`, creating it when it is missing. A lock
  // file that can be opened only for reading serves as well; one that is
  // not a regular file is refused.
  static Result<FileLock> Open(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // closes the file, which gives up any hold

  bool isOpen() const;

  // Waits until the lock is held shared: only an exclusive holder waits it.
  Error LockShared();
  // Takes the lock exclusive without waiting; false when another process
  // holds it either way. A hold this object had is given up first, so after
  // false it holds nothing.
  Result<bool> TryLockExclusive();

 private:
#ifdef _WIN32
  void* handle_ = reinterpret_cast<void*>(-1);
  bool held_ = false;
#else
  int fd_ = -1;
#endif
  std::string path_;
};

}  // namespace sys
