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
  // Opens the lock file at `path` for writing, creating it owner-only when
  // it is missing. Only those who may write the lock file hold it: one that
  // this user can open only for reading, or that is not a regular file, is
  // refused (so is a symbolic link, POSIX).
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
  // false it holds nothing. True only for the file that is at the path once
  // it is held: a lock file removed or replaced meanwhile is opened again
  // and tried once more (a failure to open it again leaves this closed).
  Result<bool> TryLockExclusive();

 private:
  Result<bool> tryExclusiveOnce();
  bool heldFileIsAtPath() const;
#ifdef _WIN32
  void* handle_ = reinterpret_cast<void*>(-1);
  bool held_ = false;
#else
  int fd_ = -1;
#endif
  std::string path_;
};

}  // namespace sys
