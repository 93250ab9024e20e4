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

// What the decision makes of an installed release it cannot read, with an
// older vouched pair pending: only an answer (its manifest does not vouch
// for it, or it is missing) makes the older pair a repair. A read that
// fails (the hash behind "does its manifest vouch?", or the version) is no
// answer: nothing installs this launch, and the installation stays for the
// integrity check to judge.
TEST(InstallDecision, AnOlderPairRepairsOnlyOnAnAnswerNeverOnAReadError) {
  const std::string v2 = AppAsar("2.0.0"), v3 = AppAsar("3.0.0");
  struct Case {
    const char* label;
    bool hashFails, versionFails, missing, damaged;
    bool repaired;
  } cases[] = {
      {"the hash's reads fail", true, false, false, false, false},
      {"the version's reads fail", false, true, false, false, false},
      {"answer: missing", false, false, true, false, true},
      {"answer: its manifest vouches for other bytes", false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VersionedInstallation inst(v3);
    inst.pend(v2, v2);
    if (c.missing) std::filesystem::remove(inst.paths.archive);
    if (c.damaged) WriteFileBytes(inst.paths.archive, AppAsar("3.0.0", 7));
    FaultPlan plan;
    if (c.hashFails) {
      plan.readFails = inst.paths.archive;
      plan.failReadAfter = 0;
    }
    if (c.versionFails) plan.preadFails = inst.paths.archive;
    client::InstallOutcome out;
    {
      ArmedFaults armed(plan);
      out = inst.install();
    }
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_FALSE(out.archiveChecked);
    if (c.repaired) {
      EXPECT_EQ(ReadFileBytes(inst.paths.archive), v2);
      continue;
    }
    EXPECT_EQ(ReadFileBytes(inst.paths.archive), v3);
    // Read again, the release is healthy and stays.
    out = inst.install();
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_TRUE(out.archiveChecked);
    EXPECT_EQ(ReadFileBytes(inst.paths.archive), v3);
  }
}

}  // namespace
