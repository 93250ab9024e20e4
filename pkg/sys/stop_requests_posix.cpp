#include <signal.h>

#include <cerrno>

#include "sys/stop_requests.h"

namespace sys {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t childPid = 0;
volatile sig_atomic_t pendingSignal = 0;  // came before the child was known
struct sigaction previous[sizeof kForwarded / sizeof kForwarded[0]];
bool handled[sizeof kForwarded / sizeof kForwarded[0]];

void forward(int sig) {
  int saved = errno;
  if (childPid > 0) {
    ::kill(static_cast<pid_t>(childPid), sig);
  } else {
    pendingSignal = sig;
  }
  errno = saved;
}

}  // namespace

StopRequestForwarder::StopRequestForwarder(const std::string&) {
  childPid = 0;
  pendingSignal = 0;
  struct sigaction sa = {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  // Waits restart or retry on EINTR; either way the wait goes on.
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
    // A signal ignored from the start (nohup) stays ignored, and Kavrel,
    // which inherits that, is not told either.
    handled[i] =
        ::sigaction(kForwarded[i], nullptr, &previous[i]) == 0 && previous[i].sa_handler != SIG_IGN;
    if (handled[i]) ::sigaction(kForwarded[i], &sa, nullptr);
  }
}

void StopRequestForwarder::ForwardTo(const Process& child) {
  // Blocked meanwhile, so a request is either pending here or forwarded by
  // the handler, never lost between the two.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kForwarded) sigaddset(&block, sig);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  childPid = static_cast<sig_atomic_t>(child.pid());
  int pending = pendingSignal;
  pendingSignal = 0;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pending != 0) ::kill(static_cast<pid_t>(child.pid()), pending);
}

StopRequestForwarder::~StopRequestForwarder() {
  for (std::size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
    if (handled[i]) ::sigaction(kForwarded[i], &previous[i], nullptr);
  }
  childPid = 0;
}

}  // namespace sys
