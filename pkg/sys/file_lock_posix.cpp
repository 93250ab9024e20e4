#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/file_lock.h"
#include "sys/system_error.h"

namespace sys {

namespace {

int openLockFile(const std::string& path, int access) {
  int fd;
  do {
    fd = ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Open file description locks: like flock, held by the open file and
// dropped when its last descriptor goes, and unlike flock an exclusive
// request that is refused keeps the shared hold. (<sys/file.h>, flock's
// header, is shadowed by our own sys/file.h here.)
int setLock(int fd, short type, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<FileLock> FileLock::Open(const std::string& path) {
  // Open for writing only: a reader could otherwise hold it shared and so
  // keep every install out.
  int fd = openLockFile(path, O_RDWR);
  if (fd < 0) return {{}, LastSystemError("open", path)};
  FileLock lock;
  lock.fd_ = fd;
  lock.path_ = path;
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, LastSystemError("stat", path)};
  if (!S_ISREG(st.st_mode)) return {{}, Error("open " + path + ": not a regular file")};
  return {std::move(lock), {}};
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::isOpen() const { return fd_ >= 0; }

Error FileLock::LockShared() {
  if (setLock(fd_, F_RDLCK, true) != 0) return LastSystemError("lock", path_);
  return {};
}

Result<bool> FileLock::tryExclusiveOnce() {
  if (setLock(fd_, F_WRLCK, false) == 0) return {true, {}};
  if (errno == EAGAIN || errno == EACCES) {
    setLock(fd_, F_UNLCK, false);
    return {false, {}};
  }
  return {false, LastSystemError("lock", path_)};
}

bool FileLock::heldFileIsAtPath() const {
  struct stat held, at;
  return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &at) == 0 && held.st_dev == at.st_dev &&
         held.st_ino == at.st_ino;
}

}  // namespace sys
