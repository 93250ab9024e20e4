#include <signal.h>

#include <cerrno>

#include "sys/stop_requests.h"

namespace sys {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t childPid = 0;
struct sigaction previous[sizeof kForwarded / sizeof kForwarded[0]];

void forward(int sig) {
  int saved = errno;
  if (childPid > 0) ::kill(static_cast<pid_t>(childPid), sig);
  errno = saved;
}

}  // namespace

StopRequestForwarder::StopRequestForwarder(const Process& child, const std::string&) {
  childPid = static_cast<sig_atomic_t>(child.pid());
  struct sigaction sa = {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  // Waits restart or retry on EINTR; either way the wait goes on.
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
    ::sigaction(kForwarded[i], &sa, &previous[i]);
  }
}

StopRequestForwarder::~StopRequestForwarder() {
  for (std::size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
    ::sigaction(kForwarded[i], &previous[i], nullptr);
  }
  childPid = 0;
}

}  // namespace sys
