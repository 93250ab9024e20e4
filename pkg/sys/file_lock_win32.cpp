/*
 * Holds the lock as a one-byte range lock on the open file, with held_ recording whether this
 * object has it now. Both ways of locking first give up an old hold through unlock, then set held_
 * only when LockFileEx succeeds, so a failed call leaves nothing held. Closing the handle, in the
 * destructor or in move assignment, gives up the hold as well.
 */
#include <windows.h>

#include "sys/file_info.h"
#include "sys/file_lock.h"
#include "sys/open_path_win32.h"
#include "sys/system_error.h"
#include "sys/utf.h"

namespace sys {

namespace {

HANDLE openLockFile(const std::wstring& path, DWORD access, DWORD disposition) {
  return OpenPath(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                  FILE_ATTRIBUTE_NORMAL);
}

}  // namespace

Result<FileLock> FileLock::Open(const std::string& path) {
  const std::wstring wide = Widen(path);
  // Open for writing only: a reader could otherwise hold it shared and so
  // keep every install out.
  HANDLE h = openLockFile(wide, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return {{}, LastSystemError("open", path)};
  FileLock lock;
  lock.handle_ = h;
  lock.path_ = path;
  // Devices and pipes can be opened by name too. On this return the handle is closed by the
  // destructor of lock.
  if (GetFileType(h) != FILE_TYPE_DISK) return {{}, Error("open " + path + ": not a regular file")};
  return {std::move(lock), {}};
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(other.handle_), held_(other.held_), path_(std::move(other.path_)) {
  other.handle_ = INVALID_HANDLE_VALUE;
  // The hold goes with the handle, so the emptied object must not claim it.
  other.held_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = other.handle_;
    held_ = other.held_;
    path_ = std::move(other.path_);
    other.handle_ = INVALID_HANDLE_VALUE;
    other.held_ = false;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool FileLock::isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

namespace {

// Windows keeps a second hold on the same range rather than changing the
// first, so an old hold is given up before a new one is taken.
void unlock(HANDLE h, bool& held) {
  if (!held) return;
  // A zeroed structure means offset 0; with length 1 this is the very range the lock calls take,
  // as UnlockFileEx requires.
  OVERLAPPED ov = {};
  UnlockFileEx(h, 0, 1, 0, &ov);
  held = false;
}

}  // namespace

Error FileLock::LockShared() {
  unlock(handle_, held_);
  OVERLAPPED ov = {};
  // Flags of 0 ask for a shared lock and wait for it.
  if (!LockFileEx(handle_, 0, 0, 1, 0, &ov)) return LastSystemError("lock", path_);
  held_ = true;
  return {};
}

Result<bool> FileLock::tryExclusiveOnce() {
  unlock(handle_, held_);
  OVERLAPPED ov = {};
  if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    held_ = true;
    return {true, {}};
  }
  // Another holder is an ordinary answer, not an error; the old hold is already gone by now.
  if (GetLastError() == ERROR_LOCK_VIOLATION) return {false, {}};
  return {false, LastSystemError("lock", path_)};
}

bool FileLock::heldFileIsAtPath() const {
  BY_HANDLE_FILE_INFORMATION held;
  // The handle keeps describing the file that was opened, whatever has since happened to its name,
  // while the path is looked up afresh below.
  if (!GetFileInformationByHandle(handle_, &held)) return false;
  auto [at, err] = GetFileId(path_);
  return !err && at.volume == held.dwVolumeSerialNumber &&
         at.index == ((std::uint64_t{held.nFileIndexHigh} << 32) | held.nFileIndexLow);
}

}  // namespace sys
