// What a launch does when it is asked to stop while its Kavrel runs.
#pragma once

#include <string>

#include "sys/process.h"

namespace sys {

// While alive, requests to stop this process are handled for a launch that
// waits for its child:
// - POSIX: SIGTERM, SIGINT and SIGHUP are passed on to the child, and this
//   process goes on waiting for it, as a supervisor does; the caller then
//   cleans up as after any end of the child. Kavrel may save its work.
//   A signal that was ignored when this object was made (nohup) is left
//   alone: still ignored here, and so in Kavrel, which inherits that.
// - Windows: a console control event (Ctrl+C, Ctrl+Break, the console
//   window closed, log-off, shut-down) ends this process whatever its
//   handler does, so the handler removes the token file at `tokenPath`
//   first. Kavrel, a program with windows of its own, runs on; its token
//   is gone.
// Made before the child starts, so that no request falls between the start
// and the handling; one that comes before ForwardTo() is passed on then.
// One at a time; the previous handling is back when the object goes.
class StopRequestForwarder {
 public:
  explicit StopRequestForwarder(const std::string& tokenPath);
  void ForwardTo(const Process& child);
  ~StopRequestForwarder();
  StopRequestForwarder(const StopRequestForwarder&) = delete;
  StopRequestForwarder& operator=(const StopRequestForwarder&) = delete;
};

}  // namespace sys
