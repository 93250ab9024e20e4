// The install decision in-process, with the pending archive rewritten under
// the launch (Linux: the interposed read() of the fault injection).
#include <gtest/gtest.h>

#include <filesystem>

#include "fault_injection.h"
#include "install.h"
#include "key/key.h"
#include "key/test_keys.h"
#include "seal_tool.h"
#include "support/asar_writer.h"
#include "support/scratch_dir.h"
#include "sys/file_lock.h"

namespace {

using testing_support::AppAsar;
using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

struct VersionedInstallation {
  ScratchDir scratch;
  std::string dir = std::filesystem::canonical(scratch.path()).string();
  client::InstallPaths paths{dir + "/next/asar.key", dir + "/next/app.asar", dir + "/keys/asar.key",
                             dir + "/app.asar"};

  explicit VersionedInstallation(const std::string& installed) {
    std::filesystem::create_directory(dir + "/next");
    std::filesystem::create_directory(dir + "/keys");
    WriteFileBytes(paths.archive, installed);
    EXPECT_FALSE(seal::Manifest(keytest::Keys(), paths.archive, paths.manifest));
  }
  // A pending manifest that vouches for `vouched`, beside the pending
  // archive `archive`.
  void pend(const std::string& archive, const std::string& vouched) {
    WriteFileBytes(dir + "/vouched", vouched);
    EXPECT_FALSE(seal::Manifest(keytest::Keys(), dir + "/vouched", paths.pendingManifest));
    WriteFileBytes(paths.pendingArchive, archive);
  }
  // As the launch does it: the install lock held shared on the way in.
  client::InstallOutcome install() {
    auto [lock, err] = sys::FileLock::Open(dir + "/keys/kavrel-client.lock");
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(lock.LockShared());
    return client::InstallPending(keytest::Keys(), paths, lock);
  }
};

// The pending archive reads as a newer release when the launch looks at its
// version, and is rewritten in place to an older vouched release before it
// is hashed and copied: the version that counts is the one in the bytes the
// manifest vouched for, so nothing is installed.
TEST(InstallDecision, APendingArchiveRewrittenAfterTheVersionCheckIsDecidedAgain) {
  const std::string v1 = AppAsar("1.0.0"), v2 = AppAsar("2.0.0"), v3 = AppAsar("3.0.0");
  struct Case {
    const char* label;
    std::string rewriteWith;  // "" for no rewrite
  } cases[] = {
      {"rewritten to an older vouched release", v1},
      {"not rewritten: the older release alone", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VersionedInstallation inst(v2);
    inst.pend(c.rewriteWith.empty() ? v1 : v3, v1);
    FaultPlan plan;
    if (!c.rewriteWith.empty()) plan.rewriteAtRead = inst.paths.pendingArchive;
    plan.rewriteWith = c.rewriteWith;
    client::InstallOutcome out;
    {
      ArmedFaults armed(plan);
      out = inst.install();
    }
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(plan.swaps, c.rewriteWith.empty() ? 0 : 1);
    EXPECT_EQ(ReadFileBytes(inst.paths.archive), v2);
    EXPECT_TRUE(
        key::VerifyKavrelAsar(keytest::Keys(), inst.paths.manifest, inst.paths.archive).yes);
    // Nothing staged is left beside the installed files.
    for (const std::string& d : {inst.dir, inst.dir + "/keys"}) {
      for (const auto& e : std::filesystem::directory_iterator(d)) {
        EXPECT_EQ(e.path().filename().string().find(".installing"), std::string::npos) << e.path();
      }
    }
    // The decision found the installation healthy: the launch's check
    // need not hash the archive again.
    EXPECT_TRUE(out.archiveChecked);
  }
}

// A newer vouched release rewritten in place by another newer vouched one
// (the manifest vouches for what is read) still installs: only the version
// in the vouched bytes counts.
TEST(InstallDecision, ARewriteToTheVouchedNewerReleaseInstallsIt) {
  const std::string v2 = AppAsar("2.0.0"), v3 = AppAsar("3.0.0"), v4 = AppAsar("4.0.0");
  VersionedInstallation inst(v2);
  inst.pend(v4, v3);
  FaultPlan plan;
  plan.rewriteAtRead = inst.paths.pendingArchive;
  plan.rewriteWith = v3;
  client::InstallOutcome out;
  {
    ArmedFaults armed(plan);
    out = inst.install();
  }
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(plan.swaps, 1);
  EXPECT_EQ(ReadFileBytes(inst.paths.archive), v3);
  EXPECT_FALSE(out.archiveChecked);
}

}  // namespace
