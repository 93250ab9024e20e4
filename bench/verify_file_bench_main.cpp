// The verify-file benchmark: whole `kavrel-client -method verify-file` runs
// against whole runs of an empty C program, interleaved, from one parent.
//   kc-verify-file-bench KEYSET CLIENT SEALED PAYLOAD PEER TOKEN [RUNS]
// The caller check accepts only the process the launch token was written
// for, and a verify-file run takes its parent's id: so this driver writes a
// token for its own pid into TOKEN (with the key set KEYSET, which must hold
// the private key) and is the parent of every run. CLIENT is started as
// `CLIENT -method verify-file -in SEALED -token TOKEN` with its standard
// output on a pipe that is read to the end, as Kavrel reads it; the first
// run's output must equal the content of PAYLOAD. PEER is started the same
// way with no arguments.
//
// Each run is timed from just before posix_spawn to just after wait4 with a
// steady clock; the CPU time is the child's user + system time from wait4.
// Prints the median and the minimum of each and their ratios to the peer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "key/checks.h"
#include "key/keyset.h"
#include "sys/file.h"
#include "sys/process.h"

extern char** environ;

namespace {

struct Run {
  double wallMs = 0;
  double cpuMs = 0;
  int status = -1;
  std::string out;
};

double ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

// Starts argv with its standard output on a pipe, reads the pipe to the
// end and waits. Standard input is the null device; standard error is
// inherited, so a failing run says why.
bool runOnce(const std::vector<std::string>& args, Run* r) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);

  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::fprintf(stderr, "posix_spawn %s: error %d\n", argv[0], rc);
    return false;
  }
  r->out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r->out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  rusage ru{};
  int status = 0;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return false;
  }
  auto t1 = std::chrono::steady_clock::now();
  r->wallMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  r->cpuMs = ms(ru.ru_utime) + ms(ru.ru_stime);
  r->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr,
                 "usage: kc-verify-file-bench KEYSET CLIENT SEALED PAYLOAD PEER TOKEN [RUNS]\n");
    return 2;
  }
  const std::string keysetPath = argv[1], client = argv[2], sealed = argv[3], payloadPath = argv[4],
                    peer = argv[5], token = argv[6];
  const int runs = argc == 8 ? std::atoi(argv[7]) : 200;
  if (runs < 1) {
    std::fprintf(stderr, "RUNS must be at least 1\n");
    return 2;
  }

  key::KeySet keys = key::LoadKeySet(keysetPath);
  if (sys::Error err = keys.Usable(key::KeyUse::kAll)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  if (sys::Error err = key::AuthProcess(keys, sys::CurrentPid(), token)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  auto [payload, perr] = sys::ReadWholeFile(payloadPath);
  if (perr) {
    std::fprintf(stderr, "%s\n", perr.message().c_str());
    return 2;
  }

  const std::vector<std::string> clientArgs = {client, "-method", "verify-file", "-in",
                                               sealed, "-token",  token};
  const std::vector<std::string> peerArgs = {peer};

  // Warm-up, and proof that the client really serves the payload to us.
  Run r;
  if (!runOnce(clientArgs, &r)) return 2;
  if (r.status != 0 || r.out != std::string(payload.begin(), payload.end())) {
    std::fprintf(stderr, "verify-file run failed: status %d, %zu bytes of output\n", r.status,
                 r.out.size());
    return 2;
  }
  if (!runOnce(peerArgs, &r) || r.status != 0) return 2;

  std::vector<double> cWall, cCpu, pWall, pCpu;
  for (int i = 0; i < runs; ++i) {
    if (!runOnce(clientArgs, &r)) return 2;
    if (r.status != 0 || r.out.size() != payload.size()) {
      std::fprintf(stderr, "verify-file run %d failed: status %d\n", i, r.status);
      return 2;
    }
    cWall.push_back(r.wallMs);
    cCpu.push_back(r.cpuMs);
    if (!runOnce(peerArgs, &r) || r.status != 0) return 2;
    pWall.push_back(r.wallMs);
    pCpu.push_back(r.cpuMs);
  }

  std::printf("%d runs each, interleaved\n", runs);
  std::printf("  %-30s wall median %7.3f ms  min %7.3f ms   cpu median %7.3f ms\n",
              "empty C program", median(pWall), minimum(pWall), median(pCpu));
  std::printf("  %-30s wall median %7.3f ms  min %7.3f ms   cpu median %7.3f ms\n",
              "kavrel-client verify-file", median(cWall), minimum(cWall), median(cCpu));
  std::printf("ratio verify-file / empty: wall median %.2fx  min %.2fx   cpu median %.2fx\n",
              median(cWall) / median(pWall), minimum(cWall) / minimum(pWall),
              median(cCpu) / std::max(median(pCpu), 1e-3));
  return 0;
}
