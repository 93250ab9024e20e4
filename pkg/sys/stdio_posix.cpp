/*
 * Writes bytes to standard output or standard error with write(2), repeating until all are taken,
 * since a pipe or terminal may accept just part of them.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sys/stdio.h"
#include "sys/system_error.h"

namespace sys {

bool IsConsole(Stream) { return false; }

Error WriteStream(Stream s, std::string_view bytes) {
  int fd = s == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO;
  const char* name = s == Stream::kStdout ? "/dev/stdout" : "/dev/stderr";
  while (!bytes.empty()) {
    ssize_t k = ::write(fd, bytes.data(), bytes.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return LastSystemError("write", name);
    }
    // A write that takes nothing would never finish.
    if (k == 0) return Error(std::string("write ") + name + ": short write");
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
  return {};
}

// With SIGPIPE ignored, writing to a closed pipe fails with EPIPE, which WriteStream returns as an
// Error, instead of ending the process.
void PrepareStdio() { signal(SIGPIPE, SIG_IGN); }

}  // namespace sys
