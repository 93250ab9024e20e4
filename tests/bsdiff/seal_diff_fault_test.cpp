// kavrel-seal diff with a new file whose reading fails part way, run in this
// process (Linux: the failure comes from fault_injection.cpp). Nothing is
// written: --out keeps what it held and nothing staged is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "fault_injection.h"
#include "seal_tool.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::FileNames;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

TEST(SealDiffFaults, NewUnreadableHalfwayWritesNothing) {
  ScratchDir scratch;
  const std::string dir = std::filesystem::canonical(scratch.path()).string();
  WriteFileBytes(dir + "/old", std::string(300000, 'o'));
  // Several reads long, so that the failure comes after some succeeded.
  WriteFileBytes(dir + "/new", std::string(1000000, 'n'));
  const std::set<std::string> before = FileNames(dir);
  for (const char* out : {"patch", "fresh.patch"}) {
    SCOPED_TRACE(out);
    if (std::string(out) == "patch") WriteFileBytes(dir + "/patch", "an older patch");
    FaultPlan plan;
    plan.readFails = dir + "/new";
    plan.failReadAfter = 3;
    const std::string errFile = dir + "/stderr";
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    int status;
    {
      ArmedFaults armed(plan);
      status = seal::Main({"kavrel-seal", "diff", "--old", dir + "/old", "--new", dir + "/new",
                           "--out", dir + "/" + out});
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string err = ReadFileBytes(errFile);
    std::filesystem::remove(errFile);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "kavrel-seal: read " + dir + "/new: Input/output error\n");
    EXPECT_GT(plan.reads, 3);
    if (std::string(out) == "patch") {
      EXPECT_EQ(ReadFileBytes(dir + "/patch"), "an older patch");
    } else {
      EXPECT_EQ(FileNames(dir), (std::set<std::string>{"new", "old", "patch"}));
    }
  }
}

}  // namespace
