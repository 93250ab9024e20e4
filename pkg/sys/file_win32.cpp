#include <windows.h>

#include "sys/file.h"
#include "sys/open_path_win32.h"
#include "sys/system_error.h"
#include "sys/utf.h"

namespace sys {

File::Handle File::invalidHandle() { return INVALID_HANDLE_VALUE; }

Result<File> File::OpenRead(const std::string& path) {
  HANDLE h = OpenPath(Widen(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return {{}, LastSystemError("open", path)};
  return {File(h, path), {}};
}

Result<File> File::OpenRegular(const std::string& path) {
  // CreateFileW never waits for a pipe's server; what it opened is told by
  // its type, and devices (NUL, CON) and pipes are not regular files.
  auto [f, err] = OpenRead(path);
  if (err) return {{}, err};
  if (GetFileType(f.handle()) != FILE_TYPE_DISK) {
    return {{}, Error("open " + path + ": not a regular file")};
  }
  return {std::move(f), {}};
}

Result<File> File::CreateTruncate(const std::string& path, Access) {
  // The temporary folder is per user on Windows, so kOwnerOnly needs nothing extra.
  HANDLE h = OpenPath(Widen(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return {{}, LastSystemError("open", path)};
  return {File(h, path), {}};
}

Result<File> File::CreateNew(const std::string& path, Access access) {
  // An owner-only file (the launch token) may be removed while it is open:
  // the console-close handler removes it while the launch still holds it.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (access == Access::kOwnerOnly) share |= FILE_SHARE_DELETE;
  HANDLE h =
      OpenPath(Widen(path), GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return {{}, LastSystemError("open", path)};
  return {File(h, path), {}};
}

Result<std::size_t> File::Read(void* buf, std::size_t n) {
  DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(handle_, buf, chunk, &got, nullptr)) {
    // A pipe whose writer has gone reads as the end.
    if (GetLastError() == ERROR_BROKEN_PIPE) return {0, {}};
    return {0, LastSystemError("read", path_)};
  }
  return {got, {}};
}

Result<std::size_t> File::ReadAt(void* buf, std::size_t n, std::uint64_t offset) {
  // A read with an offset on a synchronous handle moves its position too;
  // it is put back, so a stream read elsewhere goes on where it was.
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(handle_, zero, &pos, FILE_CURRENT))
    return {0, LastSystemError("seek", path_)};
  DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  Result<std::size_t> r{0, {}};
  if (ReadFile(handle_, buf, chunk, &got, &at)) {
    r.value = got;
  } else if (GetLastError() != ERROR_HANDLE_EOF) {
    r.err = LastSystemError("read", path_);
  }
  if (!SetFilePointerEx(handle_, pos, nullptr, FILE_BEGIN) && !r.err) {
    r = {0, LastSystemError("seek", path_)};
  }
  return r;
}

Result<std::size_t> File::Write(const void* buf, std::size_t n) {
  DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD put = 0;
  if (!WriteFile(handle_, buf, chunk, &put, nullptr)) return {0, LastSystemError("write", path_)};
  return {put, {}};
}

Error File::Sync() {
  if (!FlushFileBuffers(handle_)) return LastSystemError("sync", path_);
  return {};
}

// Windows has no ranged writeback request; FlushFileBuffers does it all.
void File::StartWriteback(std::uint64_t, std::uint64_t) {}

Result<std::uint64_t> File::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) return {0, LastSystemError("stat", path_)};
  return {static_cast<std::uint64_t>(size.QuadPart), {}};
}

Result<std::uint64_t> File::LinkCount() {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(handle_, &bi)) return {0, LastSystemError("stat", path_)};
  return {bi.nNumberOfLinks, {}};
}

Error File::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return {};
  HANDLE h = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return LastSystemError("close", path_);
  return {};
}

Result<Replacement> Replacement::Begin(const std::string& target) {
  HANDLE probe =
      OpenPath(Widen(target), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return {{}, LastSystemError("open", target)};
  }
  auto [staged, nameErr] = stagingName(target);
  if (nameErr) return {{}, nameErr};
  // Not shared while it is written: no one else opens it before it is
  // ready. The folder's inherited permissions are those the target got.
  HANDLE h =
      OpenPath(Widen(staged), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return {{}, LastSystemError("open", target)};
  Replacement r;
  r.target_ = target;
  r.staged_ = staged;
  r.file_ = File(h, target);
  return {std::move(r), {}};
}

Error Replacement::Ready() {
  if (Error err = file_.Sync()) return err;
  if (Error err = file_.Close()) return err;
  ready_ = true;
  return {};
}

void RemoveStaleStaging(const std::string& target) {
  auto sep = target.find_last_of("\\/");
  const std::string dir = sep == std::string::npos ? "" : target.substr(0, sep + 1);
  // The fixed name of earlier versions too, and the kept old files.
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(Widen(target + ".installing*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // A folder is left alone: DeleteFileW refuses it.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    DeleteFileW(Widen(dir + Narrow(found.cFileName)).c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

Error LinkFile(const std::string& existing, const std::string& name) {
  if (!CreateHardLinkW(Widen(name).c_str(), Widen(existing).c_str(), nullptr)) {
    return LastSystemError("link", existing + " " + name);
  }
  return {};
}

Error File::Rewind() {
  LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN)) return LastSystemError("seek", path_);
  return {};
}

// MoveFileExW's MOVEFILE_WRITE_THROUGH has flushed the rename already.
Error SyncFolder(const std::string&) { return {}; }

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return LastSystemError("remove", path);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastSystemError("rename", from + " " + to);
  }
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return LastSystemError("rename", from + " " + to);
  }
  return {};
}

}  // namespace sys
