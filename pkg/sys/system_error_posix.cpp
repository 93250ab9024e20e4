/*
 * Builds errors from errno values, keeping the number beside the text so that IsNotExist can test
 * it later.
 */
#include <cerrno>
#include <cstring>

#include "sys/system_error.h"

namespace sys {

std::string SystemMessage(int code) { return std::strerror(code); }

Error SystemError(const std::string& op, const std::string& path, int code) {
  return Error(op + " " + path + ": " + SystemMessage(code), code);
}

Error LastSystemError(const std::string& op, const std::string& path) {
  return SystemError(op, path, errno);
}

Error LastSystemErrorNoPath(const std::string& op) {
  // Read first, since the string building and strerror below may change errno.
  int code = errno;
  return Error(op + ": " + SystemMessage(code), code);
}

bool IsNotExist(const Error& err) {
  return err && (err.systemCode() == ENOENT || err.systemCode() == ENOTDIR);
}

}  // namespace sys
