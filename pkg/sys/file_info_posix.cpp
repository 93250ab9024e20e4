/*
 * Answers Stat and GetFileId from the system's stat calls. Stat takes the mode from stat(), which
 * follows links itself, but that call does not tell the name it ended at, so finalPath walks the
 * links again to find it. The two GetFileId forms fill the same fields, so the identity of a path
 * and of an open file can be compared.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/file_info.h"
#include "sys/system_error.h"

namespace sys {
namespace {

std::uint32_t modeFromStat(mode_t m) {
  std::uint32_t mode = static_cast<std::uint32_t>(m) & kModePerm;
  // The file type is one value within S_IFMT, not a set of separate bits, so it is compared whole.
  switch (m & S_IFMT) {
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
  }
  if (m & S_ISUID) mode |= kModeSetuid;
  if (m & S_ISGID) mode |= kModeSetgid;
  if (m & S_ISVTX) mode |= kModeSticky;
  return mode;
}

// The path that following the final symbolic links of `path` ends at; the
// path itself when it is no link or a link cannot be read.
std::string finalPath(const std::string& path) {
  std::string cur = path;
  // The limit ends a walk through links that point at each other; the path reached by then is
  // returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat lst;
    if (::lstat(cur.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return cur;
    // The spare byte shows whether the target fitted; a link whose reported size is 0 gets room
    // for 255 bytes.
    std::string target(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    // readlink cuts a long target short without an error, so a full buffer counts as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return cur;
    target.resize(static_cast<std::size_t>(n));
    if (target[0] == '/') {
      cur = target;
    } else {
      auto slash = cur.find_last_of('/');
      // A relative target starts from the link's own folder: "a/l" leading to "../b" becomes
      // "a/../b".
      cur = slash == std::string::npos ? target : cur.substr(0, slash + 1) + target;
    }
  }
  return cur;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, LastSystemError("stat", path)};
  return {{BaseName(finalPath(path)), modeFromStat(st.st_mode)}, {}};
}

Result<FileId> GetFileId(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, LastSystemError("stat", path)};
  return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, {}};
}

Result<FileId> GetFileId(const File& f) {
  struct stat st;
  if (::fstat(f.handle(), &st) != 0) return {{}, LastSystemError("stat", f.path())};
  return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, {}};
}

}  // namespace sys
