// Paths: joining and cleaning with the platform separator, and the folders
// the program needs to know about.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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
// result: repeated separators and "." elements go, ".." eats the element
// before it. An all-empty join gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);
std::string CleanPath(std::string_view path);

// The folder the system reports for temporary files, without a trailing
// separator; "" when there is none. Windows: GetTempPathW. POSIX: $TMPDIR,
// else /tmp.
std::string TempDir();

// The folder holding the running executable; "" when it cannot be found.
std::string ExecutableDir();

}  // namespace sys
