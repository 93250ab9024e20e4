// Failure values of platform calls, worded as the platform words them:
// "open /a/b: No such file or directory" on Linux,
// "open C:\a\b: The system cannot find the file specified." on Windows.
#pragma once

#include <string>

#include "sys/error.h"

namespace sys {

// The last system failure (errno or GetLastError) for `op` on `path`.
Error LastSystemError(const std::string& op, const std::string& path);
// The same for an explicit code.
Error SystemError(const std::string& op, const std::string& path, int code);
// The same without a path: "op: text".
Error LastSystemErrorNoPath(const std::string& op);

// The platform's text for a system error code.
std::string SystemMessage(int code);

// True when the failure means that the entry does not exist
// (ENOENT/ENOTDIR; ERROR_FILE_NOT_FOUND/ERROR_PATH_NOT_FOUND/ERROR_BAD_NETPATH).
bool IsNotExist(const Error& err);

}  // namespace sys
