// CreateFileW for paths that someone else may choose (Windows only; used
// inside the platform layer).
#pragma once

#include <windows.h>

#include <string>

namespace sys {

// A path may lead to a named pipe (\\.\pipe\..., or a pipe on a share), and
// the open then connects to the pipe's server before the caller can look at
// what it opened. Without a quality of service the server could act as this
// process's user; SECURITY_IDENTIFICATION lets it only learn who that is.
inline constexpr DWORD kNoImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

inline HANDLE OpenPath(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                       DWORD flags) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags | kNoImpersonation,
                     nullptr);
}

}  // namespace sys
