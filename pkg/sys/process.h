// Child processes and the process tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"

namespace sys {

using Pid = std::int64_t;  // -1: no process

class Process;

namespace detail {
// Starts the program file `file` with argv[0] = `argv0` and then `args`.
Result<Process> StartResolved(const std::string& argv0, const std::string& file,
                              const std::vector<std::string>& args);
}  // namespace detail

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();  // releases the handle; does not wait or kill

  Pid pid() const { return pid_; }

  // Terminates the process: exit code 1 on Windows (OpenProcess with
  // terminate access, TerminateProcess); SIGKILL on POSIX.
  Error Terminate();
  // Waits without a time limit; the exit status (128 + signal number for a
  // POSIX child ended by a signal).
  Result<int> Wait();

 private:
  friend Result<Process> detail::StartResolved(const std::string&, const std::string&,
                                               const std::vector<std::string>&);
  void release();

  Pid pid_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  bool reaped_ = false;  // its pid may belong to another process now
#endif
};

// Resolves the program file for `bin`.
// Windows: extensions from PATHEXT (".com;.exe;.bat;.cmd" when unset or
// empty); a name with an extension naming an existing non-folder is taken,
// otherwise each extension is appended in turn. A bare name (no separator,
// no drive) is tried in the current folder, then in each folder of PATH.
// POSIX: a bare name is looked up in the current folder, then PATH; any
// other path is used as it is; the file must be executable.
// Not found: `exec: "NAME": executable file not found in %PATH%` ($PATH on
// POSIX) for a bare name, `exec: "PATH": file does not exist` (Windows) or
// `exec: "PATH": <reason>` (POSIX) otherwise.
Result<std::string> ResolveProgram(const std::string& bin);

// Starts `program` (resolved as above) with argv[0] = `program` as given and
// the further arguments `args`; standard handles on the null device;
// environment and current folder inherited; no new console.
// A failed start reads "CreateProcess FILE: text" (Windows) or
// "fork/exec FILE: text" (POSIX), FILE being the resolved program file.
Result<Process> StartProcess(const std::string& program, const std::vector<std::string>& args);

// StartProcess for a program whose file `bin` has been checked: when the
// resolved program file is not that same file (by file identity), nothing
// is started and the failure reads
// "start BIN: resolved program FILE is not the verified file BIN".
Result<Process> StartVerifiedProgram(const std::string& bin, const std::vector<std::string>& args);

// One command line for CreateProcessW that CommandLineToArgvW (and so
// Chromium, and Electron's process.argv) splits back into exactly `argv`.
// argv[0], the program, is quoted without escapes, as CommandLineToArgvW
// reads it, so it must hold no double quote (no Windows file name does).
// Later arguments follow the Microsoft C runtime's convention: an argument
// that is empty or holds whitespace or any non-ASCII character is quoted; a
// quote is escaped, with the backslashes before it doubled, and so are the
// backslashes before a closing quote; other backslashes stay single.
std::string QuoteCommandLine(const std::vector<std::string>& argv);

// The most UTF-16 units of a command line that CreateProcessW takes,
// without the terminating null (32,767 with it).
inline constexpr std::size_t kMaxCommandLine = 32766;
// The length, in UTF-16 units, of the command line that starting `argv0`
// with `args` makes on Windows.
std::size_t CommandLineLength(const std::string& argv0, const std::vector<std::string>& args);
// A failure when that command line is longer than kMaxCommandLine:
// "start ARGV0: command line of N characters, longer than Windows allows
// (32766)".
Error CheckCommandLineLength(const std::string& argv0, const std::vector<std::string>& args);
// Whether this platform can start `argv0` with `args`, for a caller that
// must know before it does anything else: Windows checks the command
// line's length (as every start there does); POSIX leaves the limits to the
// start itself ("argument list too long").
Error CheckStartArguments(const std::string& argv0, const std::vector<std::string>& args);

// This process's id, and its parent's id (-1 when it cannot be found).
Pid CurrentPid();
Pid ParentPid();

// This process's environment variable `name` (UTF-8); nullopt when unset.
std::optional<std::string> GetEnv(const std::string& name);
// Removes `name` from this process's environment, so that the programs it
// starts from now on do not inherit it.
void UnsetEnv(const std::string& name);

}  // namespace sys
