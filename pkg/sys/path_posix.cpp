/*
 * Takes the temporary folder from the environment and the executable's folder from /proc.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sys/path.h"

namespace sys {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = dir && *dir ? dir : "/tmp";
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ExecutableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink truncates silently, so a full buffer counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  // "/app" gives "/", since "" would mean not found.
  return slash == 0 ? "/" : buf.substr(0, slash);
}

}  // namespace sys
