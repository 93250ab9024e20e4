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
  auto slash = buf.find_last_of(L"\\/");
  return slash == std::wstring::npos ? "" : Narrow(buf.substr(0, slash));
}

}  // namespace sys
