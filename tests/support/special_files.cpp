#include "support/special_files.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "sys/path.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace testing_support {

#ifdef _WIN32

IdlePipe::IdlePipe(const std::string& folder, const std::string& name) {
  // The scratch folder's random name keeps pipes of parallel tests apart.
  std::string tag;
  for (char c : folder) tag += (c == '\\' || c == '/' || c == ':') ? '-' : c;
  path_ = "\\\\.\\pipe\\kc" + tag + "-" + name;
  HANDLE h = CreateNamedPipeW(sys::Widen(path_).c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateNamedPipeW " << path_ << ": " << GetLastError();
    return;
  }
  server_ = h;
}

IdlePipe::~IdlePipe() {
  if (server_) CloseHandle(server_);
}

std::string NullDevice() { return "NUL"; }

HangGuard::HangGuard(unsigned) {}
HangGuard::~HangGuard() {}

#else

IdlePipe::IdlePipe(const std::string& folder, const std::string& name)
    : path_(sys::JoinPath({folder, name})) {
  if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
}

IdlePipe::~IdlePipe() { ::unlink(path_.c_str()); }

std::string NullDevice() { return "/dev/null"; }

// SIGALRM's default action ends the process.
HangGuard::HangGuard(unsigned seconds) { ::alarm(seconds); }
HangGuard::~HangGuard() { ::alarm(0); }

#endif

// Not std::filesystem::resize_file: on Windows it goes through the C
// runtime's _chsize_s, which writes every byte of the gap, and 3 GiB of
// zeros took minutes under 32-bit Wine in qemu.
void MakeSparseFile(const std::string& path, unsigned long long size) {
  WriteFileBytes(path, "");
  ExtendSparse(path, size);
}

}  // namespace testing_support
