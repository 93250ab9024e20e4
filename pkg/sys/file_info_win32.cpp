/*
 * Builds modes and identities from Windows file attributes and handle information. Stat answers
 * the null device by name, plain entries from one attribute query, and opens a handle only for a
 * reparse point, whose attributes describe the link and not what it leads to. Identities need an
 * open handle; for a path it is opened through openWithInfo and closed again, while an open File
 * lends its own.
 */
#include <windows.h>

#include "sys/file_info.h"
#include "sys/open_path_win32.h"
#include "sys/system_error.h"
#include "sys/utf.h"

namespace sys {
namespace {

bool isNullDevice(const std::string& path) {
  if (path.size() != 3) return false;
  return (path[0] == 'N' || path[0] == 'n') && (path[1] == 'U' || path[1] == 'u') &&
         (path[2] == 'L' || path[2] == 'l');
}

// Opens an entry for reading its attributes only; folders too, links followed.
HANDLE openForInfo(const std::wstring& path) {
  // Backup semantics are what lets a folder be opened, and the full sharing lets others go on
  // reading, writing or deleting the entry meanwhile.
  return OpenPath(path, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS);
}

// Opens the entry (folders too) and reads its information; on success the
// caller owns `h`.
Error openWithInfo(const std::wstring& wpath, const std::string& path, HANDLE& h,
                   BY_HANDLE_FILE_INFORMATION& bi) {
  h = openForInfo(wpath);
  if (h == INVALID_HANDLE_VALUE) return LastSystemError("CreateFile", path);
  if (!GetFileInformationByHandle(h, &bi)) {
    // The error is taken before CloseHandle, which may change the thread's last error.
    Error err = LastSystemError("GetFileInformationByHandle", path);
    CloseHandle(h);
    return err;
  }
  return {};
}

std::uint32_t modeFromAttributes(DWORD attrs) {
  std::uint32_t mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // A folder gives 0777, or 0555 when it has the read-only attribute.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) mode |= kModeDir | 0111;
  return mode;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  if (isNullDevice(path)) return {{BaseName(path), kModeDevice | kModeCharDevice | 0666}, {}};
  std::wstring wpath = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA fa;
  if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &fa)) {
    return {{}, LastSystemError("GetFileAttributesEx", path)};
  }
  FileInfo info{BaseName(path), modeFromAttributes(fa.dwFileAttributes)};
  if (!(fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return {info, {}};

  // A symbolic link or another reparse point: describe what it leads to.
  HANDLE h;
  BY_HANDLE_FILE_INFORMATION bi;
  if (Error err = openWithInfo(wpath, path, h, bi)) return {{}, err};
  // Replaces the link's own mode; the name from the given path stays unless the final path can be
  // read below.
  info.mode = modeFromAttributes(bi.dwFileAttributes);
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED);
    if (n == 0) break;  // keep the given path's name
    // On success n leaves out the closing null, so it is below the buffer size. Otherwise n is the
    // size needed, and the loop asks again with a larger buffer.
    if (n < final.size()) {
      final.resize(n);
      info.name = BaseName(Narrow(final));
      break;
    }
    final.resize(n + 1);
  }
  CloseHandle(h);
  return {info, {}};
}

Result<FileId> GetFileId(const std::string& path) {
  HANDLE h;
  BY_HANDLE_FILE_INFORMATION bi;
  if (Error err = openWithInfo(Widen(path), path, h, bi)) return {{}, err};
  CloseHandle(h);
  FileId id;
  id.volume = bi.dwVolumeSerialNumber;
  // The halves form one 64-bit number: high 2 and low 5 give 0x200000005.
  id.index = (std::uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow;
  return {id, {}};
}

Result<FileId> GetFileId(const File& f) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(f.handle(), &bi)) {
    return {{}, LastSystemError("GetFileInformationByHandle", f.path())};
  }
  FileId id;
  id.volume = bi.dwVolumeSerialNumber;
  // Joined as in the path form, so both give equal identities for one file.
  id.index = (std::uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow;
  return {id, {}};
}

}  // namespace sys
