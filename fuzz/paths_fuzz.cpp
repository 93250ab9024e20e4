// Path cleaning under both rule sets, on any text: cleaning is idempotent,
// \\?\ paths are never rewritten, and nothing joined onto a rooted base
// climbs above its root, drive, device or share.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sys/path.h"

namespace {

bool hasDotDotElement(std::string_view path, bool windows) {
  std::size_t start = 0;
  // The index runs one past the last character, so the end of the text closes the last element
  // like a separator. In "a/.." the ".." is found at i = 4; "..a" is a plain name and does not
  // count.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    bool sep = i == path.size() || path[i] == '/' || (windows && path[i] == '\\');
    if (!sep) continue;
    if (path.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

// `path` begins with `root`, and the root ends there or at a separator.
bool startsWithRoot(const std::string& path, const std::string& root) {
  if (path.compare(0, root.size(), root) != 0) return false;
  // "C:\" ends in a separator itself, so "C:\x" passes by the second test. "\\server\share" does
  // not, so the next character decides: "\\server\share\x" passes and "\\server\share2" fails.
  return path.size() == root.size() || root.back() == '\\' || path[root.size()] == '\\';
}

void checkPosix(const std::string& text) {
  std::string once = sys::CleanPosixPath(text);
  if (sys::CleanPosixPath(once) != once) fuzz::PropertyFailed("POSIX cleaning is not idempotent");
  // A relative text such as "../a" may rightly keep its leading "..", so these two checks hold
  // only for a rooted one.
  if (!text.empty() && text[0] == '/') {
    if (once.empty() || once[0] != '/') fuzz::PropertyFailed("a rooted POSIX path lost its root");
    if (hasDotDotElement(once, false)) fuzz::PropertyFailed("POSIX .. above the root");
  }
  // The join may leave /base, as "../x" does, but must still end up under "/".
  std::string joined = sys::JoinPosixPath({"/base", text});
  if (joined.empty() || joined[0] != '/' || hasDotDotElement(joined, false)) {
    fuzz::PropertyFailed("a POSIX join climbed above the root: " + joined);
  }
}

void checkWindows(const std::string& text) {
  std::string once = sys::CleanWindowsPath(text);
  if (sys::CleanWindowsPath(once) != once) {
    fuzz::PropertyFailed("Windows cleaning is not idempotent: " + once);
  }
  if (text.rfind("\\\\?\\", 0) == 0 && once != text) {
    fuzz::PropertyFailed("a \\\\?\\ path was rewritten");
  }
  struct Base {
    const char* base;
    const char* root;
  };
  for (const Base& b : {Base{"C:\\base", "C:\\"}, Base{"\\\\server\\share\\base", "\\\\server\\share"},
                        Base{"\\\\.\\dev\\base", "\\\\.\\dev"},
                        Base{"\\\\?\\C:\\base", "\\\\?\\C:\\base"}}) {
    std::string joined = sys::JoinWindowsPath({b.base, text});
    if (!startsWithRoot(joined, b.root)) {
      fuzz::PropertyFailed(std::string("a join climbed above ") + b.root + ": " + joined);
    }
    bool verbatim = std::string_view(b.base).rfind("\\\\?\\", 0) == 0;
    if (!verbatim && hasDotDotElement(joined, true)) {
      fuzz::PropertyFailed("a .. element left after a rooted join: " + joined);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkPosix(text);
  checkWindows(text);
  return 0;
}
