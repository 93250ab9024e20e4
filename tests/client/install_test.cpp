// The install step in this process, with renames that fail or a run that
// ends at a chosen moment (Linux: from fault_injection.cpp): whichever
// rename fails, the installation is as it was; a run killed between the
// renames is put right by the next install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "fault_injection.h"
#include "install.h"
#include "key/checks.h"
#include "key/test_keys.h"
#include "seal_tool.h"
#include "support/scratch_dir.h"
#include "sys/file_lock.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// An installation with a vouched pair (v1) and a vouched pending pair (v2).
struct Installation {
  ScratchDir scratch;
  std::string dir = fs::canonical(scratch.path()).string();
  client::InstallPaths paths{dir + "/next/asar.key", dir + "/next/app.asar", dir + "/keys/asar.key",
                             dir + "/app/app.asar"};
  std::string v1 = std::string(100000, '1'), v2 = std::string(300000, '2');

  Installation() {
    for (const char* sub : {"/next", "/keys", "/app"}) fs::create_directory(dir + sub);
    WriteFileBytes(paths.archive, v1);
    EXPECT_FALSE(seal::Manifest(keytest::Keys(), paths.archive, paths.manifest));
    ::chmod(paths.archive.c_str(), 0640);
    WriteFileBytes(paths.pendingArchive, v2);
    EXPECT_FALSE(seal::Manifest(keytest::Keys(), paths.pendingArchive, paths.pendingManifest));
  }

  // As the launch does it: the install lock held shared on the way in.
  client::InstallOutcome install(std::chrono::milliseconds holdWait = {}) {
    auto [lock, err] = sys::FileLock::Open(dir + "/keys/kavrel-client.lock");
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(lock.LockShared());
    return client::InstallPending(keytest::Keys(), paths, lock, holdWait);
  }
  bool vouched() const {
    return key::VerifyKavrelAsar(keytest::Keys(), paths.manifest, paths.archive).yes;
  }
  // Only the pair itself beside the installation: nothing staged or kept.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const std::string& d : {dir + "/keys", dir + "/app"}) {
      for (const auto& e : fs::directory_iterator(d)) {
        const std::string name = e.path().filename().string();
        if (name != "asar.key" && name != "app.asar" && name != "kavrel-client.lock") {
          names.push_back(name);
        }
      }
    }
    return names;
  }
};

TEST(InstallRenames, AFailedRenameOfEitherFileLeavesTheInstallationAsItWas) {
  for (const char* staged : {"/app/app.asar.installing-*", "/keys/asar.key.installing-*"}) {
    SCOPED_TRACE(staged);
    Installation inst;
    const std::string oldManifest = ReadFileBytes(inst.paths.manifest);
    FaultPlan plan;
    plan.renameFails = inst.dir + staged;
    client::InstallOutcome out;
    {
      ArmedFaults armed(plan);
      out = inst.install();
    }
    EXPECT_NE(out.err.message().find("Input/output error"), std::string::npos) << out.err.message();
    EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v1);
    EXPECT_EQ(ReadFileBytes(inst.paths.manifest), oldManifest);
    EXPECT_TRUE(inst.vouched());
    EXPECT_EQ(inst.leftovers(), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(::stat(inst.paths.archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Once the renames go through, the pair is in, with the archive's mode.
    EXPECT_FALSE(inst.install().err);
    EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v2);
    EXPECT_TRUE(inst.vouched());
    ASSERT_EQ(::stat(inst.paths.archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// A run that ends at once at a chosen step, as one killed there would
// (also kill -9 during the copy: the staged archive's writes): the next
// install puts the pair in whole and leaves nothing behind.
TEST(InstallRenames, ARunKilledAtAnyStepIsPutRightByTheNext) {
  struct Case {
    const char* name;
    const char* staged;  // under the installation
    bool atRename;       // else at its first write
  } cases[] = {
      {"during the archive's copy", "/app/app.asar.installing-*", false},
      {"before the archive's rename", "/app/app.asar.installing-*", true},
      {"between the renames", "/keys/asar.key.installing-*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    FaultPlan plan;
    plan.exitAtFault = true;
    if (c.atRename) {
      plan.renameFails = inst.dir + c.staged;
    } else {
      plan.writeFails = inst.dir + c.staged;
      plan.failWriteAfter = 1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ArmedFaults armed(plan);
      inst.install();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 137) << "the fault was never reached";

    EXPECT_FALSE(inst.install().err);
    EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v2);
    EXPECT_TRUE(inst.vouched());
    EXPECT_EQ(inst.leftovers(), std::vector<std::string>{});
  }
}

// The launch that started this one (a restart into a staged update) lets
// go of its shared hold a moment after this launch reaches the install:
// an install told to wait for it does. A hold that lasts is waited out,
// not forever.
TEST(InstallLock, AHoldLetGoOfAtOnceIsWaitedForOneThatLastsIsNot) {
  for (bool lasts : {false, true}) {
    SCOPED_TRACE(lasts ? "a hold that lasts" : "a hold let go of at once");
    Installation inst;
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto [lock, err] = sys::FileLock::Open(inst.dir + "/keys/kavrel-client.lock");
      if (err || lock.LockShared()) ::_exit(1);
      char c = 0;
      if (::write(held[1], &c, 1) != 1) ::_exit(1);
      if (lasts) {
        if (::read(release[0], &c, 1) != 1) ::_exit(1);
      } else {
        ::usleep(100 * 1000);
      }
      ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    EXPECT_FALSE(inst.install(std::chrono::seconds(2)).err);
    EXPECT_EQ(ReadFileBytes(inst.paths.archive), lasts ? inst.v1 : inst.v2);
    EXPECT_TRUE(inst.vouched());
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
  }
}

}  // namespace
