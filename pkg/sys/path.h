// Paths: joining and cleaning with the platform's rules, and the folders the
// program needs to know about.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True for the platform's separators ('/' and also '\\' on Windows).
inline bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Joins the non-empty elements with the platform separator, then cleans the
// result with CleanPath. An all-empty join gives "". On Windows a base that
// starts with \\?\ is kept as it is (see JoinWindowsPath).
std::string JoinPath(std::initializer_list<std::string_view> elements);
// The platform's cleaning: CleanWindowsPath on Windows, CleanPosixPath
// elsewhere.
std::string CleanPath(std::string_view path);

// Both rule sets are plain text functions, built on every platform.
//
// POSIX: repeated separators and "." elements go, ".." eats the element
// before it and stays at the root of a rooted path; "" gives "".
std::string CleanPosixPath(std::string_view path);
std::string JoinPosixPath(const std::vector<std::string_view>& elements);

// Windows, with '/' and '\' both separators and '\' written:
//   \\?\...           kept exactly as it is: Windows does not normalise it;
//   \\.\DEV, \\?/DEV  a device path; the prefix and DEV (with UNC\SERVER\SHARE
//                     after a DEV of "UNC") form the root;
//   \\SERVER\SHARE    a UNC path; server and share form the root;
//   C:\  and  \       a drive root and the current drive's root;
//   C:                the current folder of drive C: (drive-relative);
// after the root the elements are cleaned as on POSIX. ".." never climbs
// above a root, a device, a share or a drive; a relative or drive-relative
// path keeps its leading ".." elements, as they climb from a current
// folder that the path does not name.
std::string CleanWindowsPath(std::string_view path);
// Joins like JoinPath. Onto a \\?\ base the others are appended with one '\'
// and cleaned as a relative path of their own, whose ".." stops at the base:
// the base is never rewritten, and what is joined stays inside it.
std::string JoinWindowsPath(const std::vector<std::string_view>& elements);

// True when a Windows path names one place whatever the current drive and
// folder: C:\..., \\SERVER\SHARE..., \\.\... and \\?\...
bool IsAbsoluteWindowsPath(std::string_view path);

// The folder the system reports for temporary files, without a trailing
// separator; "" when there is none. Windows: GetTempPathW. POSIX: $TMPDIR,
// else /tmp.
std::string TempDir();

// The folder holding the running executable; "" when it cannot be found.
// On Windows "" also when the system reports a path that is not absolute.
std::string ExecutableDir();

}  // namespace sys
