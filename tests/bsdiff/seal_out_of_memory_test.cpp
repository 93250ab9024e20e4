// kavrel-seal when an allocation fails (Linux: stderr is redirected in this
// process). This program replaces the global operator new: a request of at
// least g_failFrom bytes throws std::bad_alloc, as one the system cannot
// meet. The front end reports it and ends with status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <set>

#include "key/test_keys.h"
#include "seal_tool.h"
#include "support/scratch_dir.h"

namespace {

std::size_t g_failFrom = SIZE_MAX;

void* allocate(std::size_t n) {
  if (n >= g_failFrom) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using testing_support::FileNames;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// Runs seal::Main with requests of `failFrom` bytes or more failing;
// returns the status and what went to stderr.
std::pair<int, std::string> RunFailing(const std::vector<std::string>& args, std::size_t failFrom,
                                       const std::string& errFile) {
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  g_failFrom = failFrom;
  int status = seal::Main(args);
  g_failFrom = SIZE_MAX;
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string err = ReadFileBytes(errFile);
  std::filesystem::remove(errFile);
  return {status, err};
}

TEST(SealOutOfMemory, TheFrontEndReportsIt) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  WriteFileBytes(dir + "/ks.json", keytest::KeySetJson());
  WriteFileBytes(dir + "/old", std::string(1 << 20, 'o'));
  WriteFileBytes(dir + "/new", std::string(1 << 20, 'n'));
  WriteFileBytes(dir + "/out", "an older output");
  const std::set<std::string> before = FileNames(dir);
  const std::vector<std::string> verbs[] = {
      {"kavrel-seal", "diff", "--old", dir + "/old", "--new", dir + "/new", "--out", dir + "/out"},
      {"kavrel-seal", "seal", "--keyset", dir + "/ks.json", "--in", dir + "/new", "--out",
       dir + "/out"},
  };
  for (const auto& args : verbs) {
    SCOPED_TRACE(args[1]);
    auto [status, err] = RunFailing(args, 512 * 1024, dir + "/stderr");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "kavrel-seal: out of memory\n");
    EXPECT_EQ(ReadFileBytes(dir + "/out"), "an older output");
    EXPECT_EQ(FileNames(dir), before);
  }
}

}  // namespace
