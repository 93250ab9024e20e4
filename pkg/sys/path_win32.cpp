#include <windows.h>

#include "sys/path.h"
#include "sys/utf.h"

namespace sys {

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "";
  std::wstring dir(buf, n);
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return Narrow(dir);
}

std::string ExecutableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string path = Narrow(buf);
  // A relative answer would be looked up from the current folder, where
  // anyone may have planted a key set. Wine gives one for a program started
  // from a share: "UNC\server\share\...".
  if (!IsAbsoluteWindowsPath(path)) return "";
  auto slash = path.find_last_of("\\/");
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\", not the drive-relative "C:"
  return path.substr(0, slash);
}

}  // namespace sys
