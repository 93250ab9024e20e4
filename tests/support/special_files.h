// Entries that are not regular files, for the tests that the client refuses
// them and never waits on them.
#pragma once

#include <string>

namespace testing_support {

// A named pipe that no one writes to: a FIFO named `name` in `folder`
// (POSIX), or a listening pipe \\.\pipe\... that this process serves and
// never writes (Windows). Reading it without the refusal would wait
// forever. Each instance takes one open on Windows.
class IdlePipe {
 public:
  IdlePipe(const std::string& folder, const std::string& name);
  ~IdlePipe();
  IdlePipe(const IdlePipe&) = delete;
  IdlePipe& operator=(const IdlePipe&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* server_ = nullptr;  // Windows: the pipe's server handle
};

// The null device: "/dev/null" or "NUL".
std::string NullDevice();

// Makes `path` a sparse file of `size` bytes: large on paper, no room on disk.
void MakeSparseFile(const std::string& path, unsigned long long size);

// Ends this test process when it is still inside the guarded scope after
// `seconds`, so that an open or read that waits after all fails the test
// instead of hanging it (POSIX: alarm). Windows relies on CTest's timeout:
// its test helpers avoid a second thread.
class HangGuard {
 public:
  explicit HangGuard(unsigned seconds);
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace testing_support
