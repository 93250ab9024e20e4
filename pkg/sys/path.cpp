#include "sys/path.h"

namespace sys {
namespace {

bool isPosixSeparator(char c) { return c == '/'; }
bool isWindowsSeparator(char c) { return c == '/' || c == '\\'; }
using SeparatorTest = bool (*)(char);

// The elements of `rest`, cleaned: empty and "." elements go, ".." eats the
// element before it. A ".." with nothing before it stays when `relative`
// (it climbs from a current folder) and goes otherwise (it would climb
// above the root).
std::vector<std::string_view> cleanElements(std::string_view rest, SeparatorTest isSeparator,
                                            bool relative) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!relative) continue;
    }
    parts.push_back(part);
  }
  return parts;
}

void appendElements(std::string& out, const std::vector<std::string_view>& parts, char separator) {
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += separator;
    out.append(parts[k]);
  }
}

// Windows does not normalise a path that starts with exactly these four
// characters, so neither do we.
bool isVerbatim(std::string_view path) { return path.substr(0, 4) == "\\\\?\\"; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Reads the element that starts at `i` (up to the next separator), moving
// `i` past it.
std::string_view takeElement(std::string_view path, std::size_t& i) {
  std::size_t start = i;
  while (i < path.size() && !isWindowsSeparator(path[i])) ++i;
  return path.substr(start, i - start);
}

// At a separator: appends one '\' and moves `i` past the whole run. Returns
// false at the end of the path.
bool takeSeparators(std::string_view path, std::size_t& i, std::string& out) {
  if (i >= path.size()) return false;
  out += '\\';
  while (i < path.size() && isWindowsSeparator(path[i])) ++i;
  return true;
}

// SERVER\SHARE from `i` on, appended to `out`.
void takeServerAndShare(std::string_view path, std::size_t& i, std::string& out) {
  out.append(takeElement(path, i));
  if (takeSeparators(path, i, out)) out.append(takeElement(path, i));
}

struct WindowsPrefix {
  std::string text;        // with '\' for every separator in it
  std::size_t end = 0;     // where the elements after it start
  bool climbable = false;  // a relative or drive-relative path: ".." may lead
};

// The part of a (not verbatim) Windows path that ".." never removes, without
// the separator that may follow it.
WindowsPrefix windowsPrefix(std::string_view path) {
  WindowsPrefix p;
  std::size_t i = 0;
  if (path.size() >= 2 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1])) {
    p.text = "\\\\";
    i = 2;
    bool device = path.size() >= 3 && (path[2] == '.' || path[2] == '?') &&
                  (path.size() == 3 || isWindowsSeparator(path[3]));
    if (device) {
      p.text += path[2];
      ++i;
      if (takeSeparators(path, i, p.text)) {
        std::string_view deviceName = takeElement(path, i);
        p.text.append(deviceName);
        if (equalsIgnoringCase(deviceName, "UNC") && takeSeparators(path, i, p.text)) {
          takeServerAndShare(path, i, p.text);
        }
      }
    } else {
      takeServerAndShare(path, i, p.text);
    }
  } else if (path.size() >= 2 && !isWindowsSeparator(path[0]) && path[1] == ':') {
    p.text = path.substr(0, 2);
    i = 2;
    p.climbable = true;
  } else {
    p.climbable = true;
  }
  p.end = i;
  return p;
}

}  // namespace

std::string CleanPosixPath(std::string_view path) {
  if (path.empty()) return "";
  bool rooted = path[0] == '/';
  std::string out = rooted ? "/" : "";
  appendElements(out, cleanElements(path, isPosixSeparator, !rooted), '/');
  return out.empty() ? "." : out;
}

std::string CleanWindowsPath(std::string_view path) {
  if (path.empty()) return "";
  if (isVerbatim(path)) return std::string(path);
  WindowsPrefix prefix = windowsPrefix(path);
  std::string out = std::move(prefix.text);
  std::string_view rest = path.substr(prefix.end);
  bool rooted = !rest.empty() && isWindowsSeparator(rest[0]);
  if (rooted) out += '\\';
  auto parts = cleanElements(rest, isWindowsSeparator, prefix.climbable && !rooted);
  // ".\C:a" must not become the drive-relative "C:a".
  if (out.empty() && !parts.empty() && parts[0].size() >= 2 && parts[0][1] == ':') out = ".\\";
  appendElements(out, parts, '\\');
  return out.empty() ? "." : out;
}

std::string JoinPosixPath(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  return joined.empty() ? "" : CleanPosixPath(joined);
}

std::string JoinWindowsPath(const std::vector<std::string_view>& elements) {
  // One separator at each seam: "\" joined with "server" must not become the
  // UNC path "\\server".
  std::string joined;
  std::size_t baseEnd = 0;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (joined.empty()) {
      joined.append(e);
      baseEnd = joined.size();
      continue;
    }
    while (!e.empty() && isWindowsSeparator(e[0])) e.remove_prefix(1);
    if (e.empty()) continue;
    if (!isWindowsSeparator(joined.back())) joined += '\\';
    joined.append(e);
  }
  if (joined.empty()) return "";
  if (!isVerbatim(joined)) return CleanWindowsPath(joined);

  std::string out = joined.substr(0, baseEnd);
  auto parts = cleanElements(std::string_view(joined).substr(baseEnd), isWindowsSeparator, false);
  for (auto part : parts) {
    if (out.back() != '\\') out += '\\';
    out.append(part);
  }
  return out;
}

bool IsAbsoluteWindowsPath(std::string_view path) {
  if (path.size() >= 2 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1])) return true;
  return path.size() >= 3 && !isWindowsSeparator(path[0]) && path[1] == ':' &&
         isWindowsSeparator(path[2]);
}

std::string CleanPath(std::string_view path) {
#ifdef _WIN32
  return CleanWindowsPath(path);
#else
  return CleanPosixPath(path);
#endif
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
#ifdef _WIN32
  return JoinWindowsPath({elements.begin(), elements.end()});
#else
  return JoinPosixPath({elements.begin(), elements.end()});
#endif
}

}  // namespace sys
