#include "support/run_program.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <initializer_list>

#include "sys/process.h"
#include "sys/utf.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#endif

namespace testing_support {

#ifdef _WIN32
namespace {

// Wine understands Unix paths, but a Windows form avoids any doubt in
// CreateProcessW's application name.
std::string windowsPath(const std::string& p) {
  if (p.empty() || p[0] != '/') return p;
  std::string out = "Z:" + p;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// A started child and the reading ends of its stdout and stderr pipes
// (null once closed).
struct Child {
  HANDLE process = nullptr;
  HANDLE pipes[2] = {nullptr, nullptr};
  RunResult result;
};

void closeAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles) {
    if (h) CloseHandle(h);
  }
}

// Whatever a child that failed to start wrote to its stderr (Wine's own
// messages, for one that died while starting), waiting at most two seconds
// for the last writer to go.
std::string leftOver(HANDLE h) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 200; ++i) {
    DWORD avail = 0, n = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) break;
    if (avail == 0) {
      Sleep(10);
    } else if (ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) {
      out.append(buf, n);
    }
  }
  return out;
}

// Starts one child with pipes of its own. Children are started one after
// the other, and the parent closes the child's ends before the next start,
// so no child inherits another one's pipes.
void start(const Command& c, Child& child) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr, errR = nullptr,
         errW = nullptr;
  // Room for the whole input: it is written before any output is read.
  DWORD inSize = static_cast<DWORD>(std::max<std::size_t>(c.options.stdinBytes.size(), 4096));
  if (!CreatePipe(&inR, &inW, &sa, inSize) || !CreatePipe(&outR, &outW, &sa, 0) ||
      !CreatePipe(&errR, &errW, &sa, 0)) {
    child.result.err = "RunProgram: CreatePipe failed, error " + std::to_string(GetLastError());
    closeAll({inR, inW, outR, outW, errR, errW});
    return;
  }
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  if (c.options.stdoutReaderGone) {
    CloseHandle(outR);
    outR = nullptr;
  }

  std::vector<std::string> argv{c.exe};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::wstring cmd = sys::Widen(sys::QuoteCommandLine(argv));
  std::wstring app = sys::Widen(windowsPath(c.exe));
  std::wstring cwd = sys::Widen(windowsPath(c.options.cwd));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           c.options.cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  const DWORD startError = ok ? 0 : GetLastError();
  closeAll({inR, outW, errW});
  if (!ok) {
    // The reason stands in for the stderr the program never had.
    child.result.err = "RunProgram: CreateProcessW failed, error " + std::to_string(startError) +
                       "\n" + leftOver(errR);
    closeAll({inW, outR, errR});
    return;
  }
  CloseHandle(pi.hThread);
  const std::string& input = c.options.stdinBytes;
  DWORD put;
  if (!input.empty()) WriteFile(inW, input.data(), static_cast<DWORD>(input.size()), &put, nullptr);
  CloseHandle(inW);
  child.process = pi.hProcess;
  child.pipes[0] = outR;
  child.pipes[1] = errR;
}

// Reads whatever the pipes hold, never blocking on one of them, until the
// last writer of every pipe has gone.
void drainAll(std::vector<Child>& children) {
  char buf[8192];
  for (;;) {
    bool open = false, progress = false;
    for (Child& c : children) {
      std::string* sinks[2] = {&c.result.out, &c.result.err};
      for (int i = 0; i < 2; ++i) {
        HANDLE& h = c.pipes[i];
        if (!h) continue;
        DWORD avail = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {  // drained and closed
          CloseHandle(h);
          h = nullptr;
          progress = true;
          continue;
        }
        open = true;
        DWORD n = 0;
        if (avail > 0 && ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) {
          sinks[i]->append(buf, n);
          progress = true;
        }
      }
    }
    if (!open) return;
    if (!progress) Sleep(1);
  }
}

}  // namespace

std::vector<RunResult> RunAll(const std::vector<Command>& commands) {
  std::vector<Child> children(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) start(commands[i], children[i]);
  drainAll(children);
  std::vector<RunResult> results;
  for (Child& c : children) {
    if (c.process) {
      WaitForSingleObject(c.process, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(c.process, &code);
      c.result.status = static_cast<int>(code);
      CloseHandle(c.process);
    }
    results.push_back(std::move(c.result));
  }
  return results;
}

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                     const RunOptions& options) {
  return RunAll({{exe, args, options}})[0];
}

#else

namespace {

// In a forked child that cannot become the program: says why on its stderr
// and ends with 127, as a shell does. Only calls that are safe after fork.
[[noreturn]] void childFailed(const char* what) {
  const int e = errno;
  char digits[16];
  int n = 0;
  for (int v = e; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  const char prefix[] = "RunProgram: ";
  ssize_t ignored = write(2, prefix, sizeof prefix - 1);
  ignored = write(2, what, strlen(what));
  ignored = write(2, " failed, errno ", 15);
  while (n > 0) ignored = write(2, &digits[--n], 1);
  ignored = write(2, "\n", 1);
  (void)ignored;
  _exit(127);
}

}  // namespace

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  std::vector<std::string> argvStore{exe};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (options.stdoutReaderGone) {
    close(out[0]);
    out[0] = -1;
  }

  pid_t pid = fork();
  if (pid == 0) {
    // The child gets the default SIGPIPE, as from a shell, whatever this
    // process does with it.
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) childFailed("chdir");
    execv(exe.c_str(), argv.data());
    childFailed("execv");
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    return r;
  }
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int inFd = in[1];
  if (options.stdinBytes.empty()) {
    close(inFd);
    inFd = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = out[0] >= 0 ? 2 : 1;
  while (open > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents) {
        char buf[8192];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents) {
      ssize_t n = write(fds[2].fd, options.stdinBytes.data() + written,
                        options.stdinBytes.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == options.stdinBytes.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<RunResult> RunAll(const std::vector<Command>& commands) {
  std::vector<RunResult> results(commands.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    runs.emplace_back([&, i] {
      results[i] = RunProgram(commands[i].exe, commands[i].args, commands[i].options);
    });
  }
  for (auto& t : runs) t.join();
  return results;
}

#endif

}  // namespace testing_support
