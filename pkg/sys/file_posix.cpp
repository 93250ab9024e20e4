#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "sys/file.h"
#include "sys/system_error.h"

namespace sys {

File::Handle File::invalidHandle() { return -1; }

namespace {

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error notRegular(const std::string& path) { return Error("open " + path + ": not a regular file"); }

// Opened with O_NONBLOCK so that a named pipe cannot stall the open (and
// O_NOCTTY so that a terminal cannot become ours); once the file is known to
// be regular, reads and writes block as usual again.
Error clearNonBlock(int fd, const std::string& path) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return LastSystemError("open", path);
  }
  return {};
}

}  // namespace

Result<File> File::OpenRead(const std::string& path) {
  int fd = openRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, LastSystemError("open", path)};
  return {File(fd, path), {}};
}

Result<File> File::OpenRegular(const std::string& path) {
  int fd = openRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {{}, LastSystemError("open", path)};
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, LastSystemError("stat", path)};
  if (!S_ISREG(st.st_mode)) return {{}, notRegular(path)};
  if (auto err = clearNonBlock(fd, path)) return {{}, err};
  return {std::move(f), {}};
}

Result<File> File::CreateTruncate(const std::string& path, Access access) {
  if (access == Access::kShared) {
    int fd = openRetrying(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {{}, LastSystemError("open", path)};
    return {File(fd, path), {}};
  }
  // Not truncated yet: an entry that was already there is looked at first.
  int fd =
      openRetrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return {{}, LastSystemError("open", path)};
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, LastSystemError("stat", path)};
  if (!S_ISREG(st.st_mode)) return {{}, notRegular(path)};
  if (st.st_uid != ::geteuid()) return {{}, Error("open " + path + ": owned by another user")};
  // A hard link planted at the path would hand us another of the user's files.
  if (st.st_nlink > 1) return {{}, Error("open " + path + ": has more than one link")};
  if (::ftruncate(fd, 0) != 0) return {{}, LastSystemError("truncate", path)};
  // O_CREAT's mode applies only to a new file.
  if (::fchmod(fd, 0600) != 0) return {{}, LastSystemError("chmod", path)};
  if (auto err = clearNonBlock(fd, path)) return {{}, err};
  return {std::move(f), {}};
}

Result<File> File::CreateNew(const std::string& path, Access access) {
  // O_EXCL with O_CREAT never follows a final symbolic link.
  int fd = openRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        access == Access::kOwnerOnly ? 0600 : 0666);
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

Result<std::size_t> File::ReadAt(void* buf, std::size_t n, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {0, {}};
  for (;;) {
    ssize_t k = ::pread(handle_, buf, n, static_cast<off_t>(offset));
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

Result<std::uint64_t> File::LinkCount() {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return {0, LastSystemError("stat", path_)};
  return {static_cast<std::uint64_t>(st.st_nlink), {}};
}

Error File::Close() {
  if (handle_ == invalidHandle()) return {};
  int fd = handle_;
  handle_ = invalidHandle();
  // The descriptor is gone even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return LastSystemError("close", path_);
  return {};
}

Result<Replacement> Replacement::Begin(const std::string& target) {
  // The new file gets the target's permissions once it is ready, as a
  // write in place keeps them; a new target those a new file would get.
  mode_t mode = 0;
  int probe = openRetrying(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe >= 0) {
    struct stat st;
    if (::fstat(probe, &st) == 0) mode = st.st_mode & 07777;
    ::close(probe);
  } else if (errno == ENOENT) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  } else {
    return {{}, LastSystemError("open", target)};
  }
  auto [staged, nameErr] = stagingName(target);
  if (nameErr) return {{}, nameErr};
  // Owner-only until ready: no one else reads what is being written.
  int fd = openRetrying(staged, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {{}, LastSystemError("open", target)};
  Replacement r;
  r.target_ = target;
  r.staged_ = staged;
  r.mode_ = mode;
  r.file_ = File(fd, target);
  return {std::move(r), {}};
}

Error Replacement::Ready() {
  if (Error err = file_.Sync()) return err;
  if (::fchmod(file_.handle(), static_cast<mode_t>(mode_)) != 0) {
    return LastSystemError("chmod", target_);
  }
  if (Error err = file_.Close()) return err;
  ready_ = true;
  return {};
}

void RemoveStaleStaging(const std::string& target) {
  auto sep = target.find_last_of('/');
  const std::string dir = sep == std::string::npos ? "." : target.substr(0, sep + 1);
  // The fixed name of earlier versions too, and the kept old files.
  const std::string prefix =
      (sep == std::string::npos ? target : target.substr(sep + 1)) + ".installing";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // A folder is left alone: unlink refuses it.
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

Error LinkFile(const std::string& existing, const std::string& name) {
  if (::link(existing.c_str(), name.c_str()) != 0) {
    return LastSystemError("link", existing + " " + name);
  }
  return {};
}

Error File::Rewind() {
  if (::lseek(handle_, 0, SEEK_SET) != 0) return LastSystemError("seek", path_);
  return {};
}

Error SyncFolder(const std::string& dir) {
  int fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastSystemError("open", dir);
  Error err;
  if (::fsync(fd) != 0) err = LastSystemError("sync", dir);
  ::close(fd);
  return err;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return LastSystemError("remove", path);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LastSystemError("rename", from + " " + to);
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return LastSystemError("rename", from + " " + to);
  // A file system without RENAME_NOREPLACE: a new link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return LastSystemError("rename", from + " " + to);
  ::unlink(from.c_str());
  return {};
}

}  // namespace sys
