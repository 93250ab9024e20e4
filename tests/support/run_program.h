// Runs a program to its end and captures its exit status, stdout and stderr.
// On the win32 target the tests themselves run under Wine, so programs are
// started with CreateProcessW directly.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;  // exit status; -1 when the program could not be run
  std::string out;
  std::string err;  // for a program that could not be started: why
};

struct RunOptions {
  // Written to the child's stdin, then closed. On Windows the pipe is made
  // large enough to take it whole before the child's output is read.
  std::string stdinBytes;
  std::string cwd;  // "" keeps the current folder
  // The child's stdout is a pipe whose reading end is closed before the
  // child starts, as when a reader has gone away.
  bool stdoutReaderGone = false;
};

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                     const RunOptions& options = {});

struct Command {
  std::string exe;
  std::vector<std::string> args;
  RunOptions options;
};

// Starts all the commands at once, runs them to their ends and returns
// their results in the same order. On Windows this needs no threads: a
// 32-bit Wine under qemu-user crashes when two threads run at once.
std::vector<RunResult> RunAll(const std::vector<Command>& commands);

}  // namespace testing_support
