/*
 * Builds errors from Win32 codes, with the system's message as UTF-8 and the number kept for
 * IsNotExist.
 */
#include <windows.h>

#include "sys/system_error.h"
#include "sys/utf.h"

namespace sys {

std::string SystemMessage(int code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address through the cast pointer, so it must be
  // released with LocalFree. No arguments are passed, hence inserts such as %1 stay unexpanded.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  // FormatMessage ends its text with "\r\n".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  // Printed unsigned, so that a code held as a negative int reads as its DWORD: -1 gives
  // 4294967295.
  if (text.empty()) return "Windows error " + std::to_string(static_cast<unsigned long>(code));
  return Narrow(text);
}

Error SystemError(const std::string& op, const std::string& path, int code) {
  return Error(op + " " + path + ": " + SystemMessage(code), code);
}

Error LastSystemError(const std::string& op, const std::string& path) {
  return SystemError(op, path, static_cast<int>(GetLastError()));
}

Error LastSystemErrorNoPath(const std::string& op) {
  int code = static_cast<int>(GetLastError());
  return Error(op + ": " + SystemMessage(code), code);
}

bool IsNotExist(const Error& err) {
  int c = err.systemCode();
  return err && (c == ERROR_FILE_NOT_FOUND || c == ERROR_PATH_NOT_FOUND || c == ERROR_BAD_NETPATH);
}

}  // namespace sys
