// The install with release keys in this process (Linux: the fault injection
// counts reads, fails renames and ends the run at a chosen one): a pending
// archive of another size than its statement names is never streamed, and
// a run killed around the trust file's rename leaves what the next launch
// puts right.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "fault_injection.h"
#include "install.h"
#include "key/checks.h"
#include "key/test_keys.h"
#include "release_signer.h"
#include "seal_tool.h"
#include "support/asar_writer.h"
#include "support/scratch_dir.h"
#include "sys/file_lock.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AppAsar;
using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// Release 1 installed, release 2 pending; signing is up to each test.
struct SignedInstallation {
  ScratchDir scratch;
  std::string dir = fs::canonical(scratch.path()).string();
  client::InstallPaths paths{dir + "/next/asar.key", dir + "/next/app.asar", dir + "/keys/asar.key",
                             dir + "/app/app.asar"};
  client::TrustPaths trust{dir + "/keys/release-keys.json", dir + "/next/release-keys.json",
                           dir + "/next/release.json"};
  std::string v1 = AppAsar("1.0.0", 100000), v2 = AppAsar("2.0.0", 300000);

  SignedInstallation() {
    for (const char* sub : {"/next", "/keys", "/app"}) fs::create_directory(dir + sub);
    WriteFileBytes(paths.archive, v1);
    EXPECT_FALSE(seal::Manifest(keytest::Keys(), paths.archive, paths.manifest));
    WriteFileBytes(paths.pendingArchive, v2);
    EXPECT_FALSE(seal::Manifest(keytest::Keys(), paths.pendingArchive, paths.pendingManifest));
  }
  client::InstallOutcome install() {
    auto [lock, err] = sys::FileLock::Open(dir + "/keys/kavrel-client.lock");
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(lock.LockShared());
    return client::InstallPending(keytest::Keys(), paths, trust, lock);
  }
  bool vouched() const {
    return key::VerifyKavrelAsar(keytest::Keys(), paths.manifest, paths.archive).yes;
  }
  std::optional<std::string> installedTrust() const {
    if (!FileExists(trust.trustFile)) return std::nullopt;
    return ReadFileBytes(trust.trustFile);
  }
  // Nothing staged or kept beside the installation.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const std::string& d : {dir + "/keys", dir + "/app"}) {
      for (const auto& e : fs::directory_iterator(d)) {
        const std::string name = e.path().filename().string();
        if (name.find(".installing") != std::string::npos) names.push_back(name);
      }
    }
    return names;
  }
};

// A pending archive of 4 GiB beside the real release's manifest and
// statement (the archive grown after they were made, sparse): not one
// read() of it streams it. The same pair at the size named is streamed
// (the count works).
TEST(TrustDecision, AnArchiveOfAnotherSizeThanNamedIsNeverStreamed) {
  releasetest::Publisher p;
  for (bool sizeNamed : {false, true}) {
    SCOPED_TRACE(sizeNamed ? "size named" : "another size");
    SignedInstallation inst;
    WriteFileBytes(inst.trust.trustFile, p.TrustFile());
    releasetest::SignPending(inst.dir + "/next", "2.0.0", p.current(), std::nullopt);
    if (!sizeNamed) {
      testing_support::ExtendSparse(inst.paths.pendingArchive, std::uint64_t{4} << 30);
    }
    FaultPlan plan;
    plan.readFails = inst.paths.pendingArchive;
    plan.failReadAfter = 1 << 30;  // counts, never fails
    client::InstallOutcome out;
    {
      ArmedFaults armed(plan);
      out = inst.install();
    }
    EXPECT_FALSE(out.err) << out.err.message();
    if (sizeNamed) {
      EXPECT_GT(plan.reads, 0);
      EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v2);
    } else {
      EXPECT_EQ(plan.reads, 0);
      EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v1);
    }
    EXPECT_TRUE(inst.vouched());
  }
}

// Killed at each rename of an install that brings a trust file (adopted,
// or one that advances the installed trust): whatever it left is a whole
// installation, its trust file the old or the new one, and the next
// install puts in the pair and the new trust file and leaves nothing.
TEST(TrustInstall, ARunKilledAtAnyRenameIsPutRightByTheNext) {
  struct Case {
    const char* name;
    const char* staged;  // whose rename ends the run
  } cases[] = {
      {"before the trust file's rename", "/keys/release-keys.json.installing-*"},
      {"between the trust file's rename and the archive's", "/app/app.asar.installing-*"},
      {"between the archive's rename and the manifest's", "/keys/asar.key.installing-*"},
  };
  for (bool adopting : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(adopting ? "adoption, " : "rotation, ") + c.name);
      SignedInstallation inst;
      releasetest::Publisher p;
      if (!adopting) {
        WriteFileBytes(inst.trust.trustFile, p.TrustFile());
        p.Rotate();
      }
      const std::optional<std::string> before = inst.installedTrust();
      releasetest::SignPending(inst.dir + "/next", "2.0.0", p.current(), p.TrustFile());
      FaultPlan plan;
      plan.exitAtFault = true;
      plan.renameFails = inst.dir + c.staged;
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
      const std::optional<std::string> after = inst.installedTrust();
      EXPECT_TRUE(after == before || after == p.TrustFile());

      EXPECT_FALSE(inst.install().err);
      EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v2);
      EXPECT_TRUE(inst.vouched());
      EXPECT_EQ(inst.installedTrust(), p.TrustFile());
      EXPECT_EQ(inst.leftovers(), std::vector<std::string>{});
    }
  }
}

// A trust file that cannot be renamed in stops the install before the
// pair changes; the next install puts both in.
TEST(TrustInstall, AFailedRenameOfTheTrustFileLeavesTheInstallationAsItWas) {
  SignedInstallation inst;
  releasetest::Publisher p;
  releasetest::SignPending(inst.dir + "/next", "2.0.0", p.current(), p.TrustFile());
  const std::string oldManifest = ReadFileBytes(inst.paths.manifest);
  FaultPlan plan;
  plan.renameFails = inst.dir + "/keys/release-keys.json.installing-*";
  client::InstallOutcome out;
  {
    ArmedFaults armed(plan);
    out = inst.install();
  }
  EXPECT_NE(out.err.message().find("Input/output error"), std::string::npos) << out.err.message();
  EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v1);
  EXPECT_EQ(ReadFileBytes(inst.paths.manifest), oldManifest);
  EXPECT_EQ(inst.installedTrust(), std::nullopt);
  EXPECT_EQ(inst.leftovers(), std::vector<std::string>{});

  EXPECT_FALSE(inst.install().err);
  EXPECT_EQ(ReadFileBytes(inst.paths.archive), inst.v2);
  EXPECT_EQ(inst.installedTrust(), p.TrustFile());
}

}  // namespace
