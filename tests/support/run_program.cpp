#include "support/run_program.h"

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <thread>

#include "sys/process.h"
#include "sys/utf.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

void drain(HANDLE h, std::string* out) {
  char buf[8192];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

}  // namespace

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult r;
  // Inheritable pipe ends made for one child must not leak into another one
  // started at the same time, or its reader would wait for the wrong exit.
  static std::mutex spawnMutex;
  std::unique_lock<std::mutex> lock(spawnMutex);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW, errR, errW;
  if (!CreatePipe(&inR, &inW, &sa, 0) || !CreatePipe(&outR, &outW, &sa, 0) ||
      !CreatePipe(&errR, &errW, &sa, 0)) {
    return r;
  }
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  if (options.stdoutReaderGone) {
    CloseHandle(outR);
    outR = nullptr;
  }

  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = sys::Widen(sys::QuoteCommandLine(argv));
  std::wstring app = sys::Widen(windowsPath(exe));
  std::wstring cwd = sys::Widen(windowsPath(options.cwd));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           options.cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  CloseHandle(inR);
  CloseHandle(outW);
  CloseHandle(errW);
  lock.unlock();
  if (!ok) {
    CloseHandle(inW);
    if (outR) CloseHandle(outR);
    CloseHandle(errR);
    return r;
  }
  std::thread outReader;
  if (outR) outReader = std::thread(drain, outR, &r.out);
  std::thread errReader(drain, errR, &r.err);
  DWORD put;
  if (!options.stdinBytes.empty()) {
    WriteFile(inW, options.stdinBytes.data(), static_cast<DWORD>(options.stdinBytes.size()), &put,
              nullptr);
  }
  CloseHandle(inW);
  if (outReader.joinable()) outReader.join();
  errReader.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  r.status = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (outR) CloseHandle(outR);
  CloseHandle(errR);
  return r;
}

#else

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
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execv(exe.c_str(), argv.data());
    _exit(127);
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

#endif

}  // namespace testing_support
