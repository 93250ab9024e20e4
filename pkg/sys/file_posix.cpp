#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/file.h"
#include "sys/system_error.h"

namespace sys {

File::Handle File::invalidHandle() { return -1; }

Result<File> File::OpenRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, LastSystemError("open", path)};
  return {File(fd, path), {}};
}

Result<File> File::CreateTruncate(const std::string& path, Access access) {
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  mode_t mode = 0666;
  if (access == Access::kOwnerOnly) {
    flags |= O_NOFOLLOW;
    mode = 0600;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, LastSystemError("open", path)};
  return {File(fd, path), {}};
}

Result<File> File::CreateNew(const std::string& path, Access access) {
  // O_EXCL with O_CREAT never follows a final symbolic link.
  int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  mode_t mode = access == Access::kOwnerOnly ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, LastSystemError("open", path)};
  return {File(fd, path), {}};
}

Result<std::size_t> File::Read(void* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(handle_, buf, n);
    if (k >= 0) return {static_cast<std::size_t>(k), {}};
    if (errno != EINTR) return {0, LastSystemError("read", path_)};
  }
}

Result<std::size_t> File::Write(const void* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::write(handle_, buf, n);
    if (k >= 0) return {static_cast<std::size_t>(k), {}};
    if (errno != EINTR) return {0, LastSystemError("write", path_)};
  }
}

Error File::Sync() {
  if (::fsync(handle_) != 0) return LastSystemError("sync", path_);
  return {};
}

void File::StartWriteback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  ::sync_file_range(handle_, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

Result<std::uint64_t> File::Size() {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return {0, LastSystemError("stat", path_)};
  return {static_cast<std::uint64_t>(st.st_size), {}};
}

Error File::Close() {
  if (handle_ == invalidHandle()) return {};
  int fd = handle_;
  handle_ = invalidHandle();
  // The descriptor is gone even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return LastSystemError("close", path_);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return LastSystemError("remove", path);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LastSystemError("rename", from + " " + to);
  return {};
}

}  // namespace sys
