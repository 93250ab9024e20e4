// Error values: empty on success, otherwise a message. Every operation that
// can fail returns one as its last result; only the front end prints them.
#pragma once

#include <string>
#include <utility>

namespace sys {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int systemCode = 0)
      : failed_(true), message_(std::move(message)), systemCode_(systemCode) {}

  // True when this is a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  const std::string& message() const { return message_; }
  // errno on POSIX, GetLastError() on Windows; 0 when not from the system.
  int systemCode() const { return systemCode_; }

 private:
  bool failed_ = false;
  std::string message_;
  int systemCode_ = 0;
};

// A result followed by an error value.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace sys
