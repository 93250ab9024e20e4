#include <vector>

#include "sys/path.h"

namespace sys {
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "";
  std::string prefix;  // volume name and/or root separator, kept as they are
  std::size_t i = 0;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') {
    prefix.append(path.substr(0, 2));
    i = 2;
  }
#endif
  bool rooted = i < path.size() && IsPathSeparator(path[i]);
  if (rooted) prefix += kPathSeparator;

  std::vector<std::string_view> parts;
  while (i < path.size()) {
    while (i < path.size() && IsPathSeparator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !IsPathSeparator(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kPathSeparator;
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += kPathSeparator;
    joined.append(e);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace sys
