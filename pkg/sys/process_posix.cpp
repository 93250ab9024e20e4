/*
 * Looks for an executable by its mode bits, starts it with posix_spawn and follows the child by
 * its pid. ResolveProgram yields the path that StartResolved takes as `file`, and StartResolved
 * returns a Process whose pid and reaped flag are all it knows of the child. Wait collects the
 * child and sets the flag; from then on Wait and Terminate refuse, since the kernel may give that
 * pid to another process. Failures come back as Error values.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/path.h"
#include "sys/process.h"
#include "sys/quote.h"
#include "sys/system_error.h"

extern char** environ;

namespace sys {
namespace {

// Empty when `path` is an executable file, otherwise why not.
std::string notExecutable(const std::string& path) {
  // stat follows symbolic links, so a link is judged by its target. One execute bit of the three
  // is enough: mode 0644 & 0111 is 0 and is refused, 0744 leaves 0100 and passes. Whether this
  // user may run the file is decided by the kernel at the start.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return LastSystemError("stat", path).message();
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if ((st.st_mode & 0111) == 0) return "permission denied";
  return "";
}

}  // namespace

// The source is left with pid -1, so Terminate and Wait on it answer "no process".
Process::Process(Process&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() = default;

void Process::release() { pid_ = -1; }

Error Process::Terminate() {
  std::string id = std::to_string(pid_);
  // Must come before kill, which takes 0 as this process's own group and -1 as all processes it
  // may signal.
  if (pid_ <= 0) return Error("terminate " + id + ": no process");
  if (reaped_) return Error("terminate " + id + ": process already finished");
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return LastSystemError("terminate", id);
  return {};
}

Result<int> Process::Wait() {
  std::string id = std::to_string(pid_);
  if (pid_ <= 0) return {-1, Error("wait " + id + ": no process")};
  if (reaped_) return {-1, Error("wait " + id + ": process already finished")};
  int status = 0;
  // A signal handler that runs during the wait can end it with EINTR while the child still lives,
  // so the wait is taken up again.
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) return {-1, LastSystemError("wait", id)};
  }
  reaped_ = true;
  if (WIFEXITED(status)) return {WEXITSTATUS(status), {}};
  // Without WUNTRACED, waitpid reports ended children, so what did not exit was ended by a signal:
  // SIGKILL, number 9, gives 137.
  return {128 + WTERMSIG(status), {}};
}

Result<std::string> ResolveProgram(const std::string& bin) {
  if (bin.find('/') != std::string::npos) {
    std::string why = notExecutable(bin);
    if (!why.empty()) return {{}, Error("exec: " + Quote(bin) + ": " + why)};
    return {bin, {}};
  }
  if (!bin.empty()) {
    // The bare name is returned without a "./". StartResolved can use it so because posix_spawn,
    // unlike posix_spawnp, takes it as a path and does not search PATH.
    if (notExecutable(bin).empty()) return {bin, {}};
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "";
    std::size_t start = 0;
    while (path) {
      std::size_t end = list.find(':', start);
      // For "/bin::/opt" the entries are "/bin" (start 0, end 4), "" (start 5, end 5) and "/opt"
      // (start 6, no further colon, so the rest is taken).
      std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
      // An empty entry names the current folder.
      std::string candidate = JoinPath({dir.empty() ? "." : dir, bin});
      if (notExecutable(candidate).empty()) return {candidate, {}};
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return {{}, Error("exec: " + Quote(bin) + ": executable file not found in $PATH", ENOENT)};
}

Error CheckStartArguments(const std::string&, const std::vector<std::string>&) { return {}; }

namespace detail {

Result<Process> StartResolved(const std::string& argv0, const std::string& file,
                              const std::vector<std::string>& args) {
  std::vector<std::string> store{argv0};
  store.insert(store.end(), args.begin(), args.end());
  // The pointers lead into the strings of `store`, which is complete by now; adding to it later
  // could move them. exec expects the null at the end.
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    return {{}, SystemError("fork/exec", file, rc)};
  }
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Follows the open of descriptor 1, because the actions run in the order they were added.
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // This program ignores SIGPIPE; the child gets the default back.
  posix_spawnattr_t attr;
  // `rc` carries the first failure past the later steps to the shared cleanup; this flag keeps an
  // attribute object that was never set up from being destroyed there.
  bool attrInit = false;
  if (!rc) {
    rc = posix_spawnattr_init(&attr);
    attrInit = rc == 0;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // glibc reports a failed exec (missing file, bad format) here.
  if (!rc) rc = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  if (attrInit) posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc) return {{}, SystemError("fork/exec", file, rc)};
  Process p;
  p.pid_ = pid;
  return {std::move(p), {}};
}

}  // namespace detail

Pid CurrentPid() { return ::getpid(); }

Pid ParentPid() { return ::getppid(); }

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace sys
