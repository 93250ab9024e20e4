/*
 * Works on mode bits and path text alone, except for SameFile, which asks GetFileId about both
 * paths and takes a failure of either as "not the same".
 */
#include "sys/file_info.h"
#include "sys/path.h"

namespace sys {
std::string ModeText(std::uint32_t mode) {
  static const char kKinds[] = "dalTLDpSugct";
  static const char kPerms[] = "rwxrwxrwx";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    // Letter i belongs to bit 31 - i, so a folder with permissions 0755 reads "drwxr-xr-x".
    if (mode & (1u << (31 - i))) out += kKinds[i];
  }
  if (out.empty()) out = "-";
  for (int i = 0; i < 9; ++i) {
    out += (mode & (1u << (8 - i))) ? kPerms[i] : '-';
  }
  return out;
}

bool IsRegular(std::uint32_t mode) {
  return (mode & (kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket)) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  auto ia = GetFileId(a);
  if (ia.err) return false;
  auto ib = GetFileId(b);
  if (ib.err) return false;
  return ia.value == ib.value;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
#ifdef _WIN32
  // A drive prefix is no part of the last element.
  if (p.size() >= 2 && p[1] == ':') p.erase(0, 2);
#endif
  if (p.empty()) return ".";
  while (p.size() > 1 && IsPathSeparator(p.back())) p.pop_back();
  if (p.size() == 1 && IsPathSeparator(p[0])) return std::string(1, p[0]);
  // For "a/b/", already trimmed to "a/b", i stops at 2 and "b" is returned.
  std::size_t i = p.size();
  while (i > 0 && !IsPathSeparator(p[i - 1])) --i;
  return p.substr(i);
}

}  // namespace sys
