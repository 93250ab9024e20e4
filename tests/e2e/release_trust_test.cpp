// The launch's trust decision end to end: with a trust file installed, only
// a pending pair that the publisher's release key names installs; a pair
// sealed with the shipped key set alone never does. Without one, a signed
// update adopts the publisher's trust file, and the requirement holds from
// then on. Pending folders are signed with the key module (release_signer.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "e2e/sandbox.h"
#include "release_signer.h"
#include "support/asar_writer.h"
#include "sys/file.h"
#include "sys/path.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using releasetest::Publisher;
using testing_support::AppAsar;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

const std::string kRelease1 = AppAsar("1.0.0"), kRelease2 = AppAsar("2.0.0"),
                  kRelease3 = AppAsar("3.0.0");

std::string trustPath(const Sandbox& box) { return box.keyDir + "/release-keys.json"; }

// Release 1 installed, with `trust` as its trust file (none for nullopt).
void install(Sandbox& box, const std::optional<std::string>& trust) {
  WriteFileBytes(box.asar, kRelease1);
  WriteManifest(box.asar, box.keyDir + "/asar.key");
  if (trust) WriteFileBytes(trustPath(box), *trust);
}

// A pending pair vouched for by its manifest, as anyone with the key set
// can make it.
void pendPair(Sandbox& box, const std::string& archive) {
  fs::create_directory(box.next);
  for (const char* name : {"release.json", "release-keys.json"}) fs::remove(box.next + "/" + name);
  WriteFileBytes(box.next + "/app.asar", archive);
  WriteManifest(box.next + "/app.asar", box.next + "/asar.key");
}

// The same pair, signed as release `version` by `signer`, with the
// publisher's trust file beside it when given.
void pendSigned(Sandbox& box, const std::string& archive, const std::string& version,
                const key::ReleaseKey& signer, const std::optional<std::string>& trust,
                void (*edit)(key::ReleaseStatement&) = nullptr) {
  pendPair(box, archive);
  releasetest::SignPending(box.next, version, signer, trust, edit);
}

// Launches; Kavrel runs with `want` installed and vouched for.
void launchExpecting(Sandbox& box, const std::string& want) {
  box.ClearMarks();
  auto r = box.Launch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(box.Finished());
  EXPECT_TRUE(ReadFileBytes(box.asar) == want) << "another archive is installed";
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
}

// Only the pair and the lock, and the trust file, in the key folder: no
// staged file left.
void nothingStaged(Sandbox& box) {
  for (const std::string& name : box.FilesIn(box.keyDir)) {
    EXPECT_EQ(name.find(".installing"), std::string::npos) << name;
  }
}

// One publisher for the whole table (key generation is quick, but each
// case should see the same keys for its trust file).
Publisher& publisher() {
  static Publisher p;
  return p;
}

struct TrustCase {
  const char* label;
  std::function<void(Sandbox&)> setup;
  bool installs;
};

class ReleaseTrustTable : public ::testing::TestWithParam<TrustCase> {};

TEST_P(ReleaseTrustTable, OnlyWhatTheReleaseKeyNamesInstalls) {
  const TrustCase& c = GetParam();
  Sandbox box;
  c.setup(box);
  if (HasFatalFailure()) return;
  const std::optional<std::string> trustBefore =
      FileExists(trustPath(box)) && fs::is_regular_file(trustPath(box))
          ? std::optional<std::string>(ReadFileBytes(trustPath(box)))
          : std::nullopt;
  launchExpecting(box, c.installs ? kRelease2 : kRelease1);
  nothingStaged(box);
  // The trust file changes only by an adoption or an advance.
  if (trustBefore) {
    EXPECT_EQ(ReadFileBytes(trustPath(box)), *trustBefore);
  }
}

std::vector<TrustCase> trustCases() {
  const auto signedBy = [](const key::ReleaseKey& k) {
    return [&k](Sandbox& box) {
      install(box, publisher().TrustFile());
      pendSigned(box, kRelease2, "2.0.0", k, std::nullopt);
    };
  };
  const auto named = [](void (*edit)(key::ReleaseStatement&)) {
    return [edit](Sandbox& box) {
      install(box, publisher().TrustFile());
      pendSigned(box, kRelease2, "2.0.0", publisher().current(), publisher().TrustFile(), edit);
    };
  };
  static const key::ReleaseKey outsider = releasetest::NewKey();
  return {
      {"signed_by_the_release_key", signedBy(publisher().current()), true},
      {"signed_by_the_release_key_with_its_trust_file", named([](key::ReleaseStatement&) {}), true},
      {"key_set_only_no_statement",
       [](Sandbox& box) {
         install(box, publisher().TrustFile());
         pendPair(box, kRelease2);
       },
       false},
      // Whoever copied the installation's key set seals a pair and signs it
      // with a key of their own, their own trust file beside it.
      {"sealed_with_the_key_set_signed_by_an_outsider",
       [](Sandbox& box) {
         install(box, publisher().TrustFile());
         const std::string theirs =
             releasetest::TrustFileOf({releasetest::RootEnvelope(1, {&outsider}, {&outsider})});
         pendSigned(box, kRelease2, "2.0.0", outsider, theirs);
       },
       false},
      {"signed_by_an_outsider_without_a_trust_file", signedBy(outsider), false},
      {"statement_names_another_size", named([](key::ReleaseStatement& s) { s.archiveSize += 1; }),
       false},
      {"statement_names_another_sha256",
       named([](key::ReleaseStatement& s) { s.archiveSha256 = std::string(64, 'a'); }), false},
      {"statement_names_another_version",
       named([](key::ReleaseStatement& s) { s.version = "3.0.0"; }), false},
      {"statement_names_another_version_by_build_metadata",
       named([](key::ReleaseStatement& s) { s.version = "2.0.0+other"; }), false},
      {"statement_names_another_manifest",
       named([](key::ReleaseStatement& s) { s.manifestSha256 = std::string(64, 'b'); }), false},
      {"statement_damaged",
       [](Sandbox& box) {
         install(box, publisher().TrustFile());
         pendSigned(box, kRelease2, "2.0.0", publisher().current(), std::nullopt);
         std::string st = ReadFileBytes(box.next + "/release.json");
         st[st.size() / 2] ^= 1;
         WriteFileBytes(box.next + "/release.json", st);
       },
       false},
      {"installed_trust_file_damaged",
       [](Sandbox& box) {
         std::string t = publisher().TrustFile();
         t[t.size() / 2] ^= 1;
         install(box, t);
         pendSigned(box, kRelease2, "2.0.0", publisher().current(), std::nullopt);
       },
       false},
      {"installed_trust_file_is_a_folder",
       [](Sandbox& box) {
         install(box, std::nullopt);
         fs::create_directory(trustPath(box));
         pendSigned(box, kRelease2, "2.0.0", publisher().current(), publisher().TrustFile());
       },
       false},
      {"pending_trust_file_damaged",
       [](Sandbox& box) {
         install(box, publisher().TrustFile());
         std::string t = publisher().TrustFile();
         t[t.size() / 2] ^= 1;
         pendSigned(box, kRelease2, "2.0.0", publisher().current(), t);
       },
       false},
      // The pending pair is the installed one: nothing to decide, nothing
      // copied, and Kavrel starts.
      {"pair_installed_already",
       [](Sandbox& box) {
         install(box, publisher().TrustFile());
         fs::create_directory(box.next);
         WriteFileBytes(box.next + "/app.asar", kRelease1);
         WriteFileBytes(box.next + "/asar.key", ReadFileBytes(box.keyDir + "/asar.key"));
       },
       false},
      // Without a trust file the manifest alone decides, as it always has.
      {"no_trust_file_key_set_only_pair",
       [](Sandbox& box) {
         install(box, std::nullopt);
         pendPair(box, kRelease2);
       },
       true},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseTrustTable, ::testing::ValuesIn(trustCases()),
                         [](const auto& tc) { return std::string(tc.param.label); });

// A statement naming another size, beside a pending archive of 4 GiB and a
// manifest vouching for a real release: not installed, and the launch runs.
// (That the archive is not read: TrustDecision.* in tests/client.)
TEST(ReleaseTrust, AHugePendingArchiveOfAnotherSizeIsNotInstalled) {
  Sandbox box;
  install(box, publisher().TrustFile());
  pendSigned(box, kRelease2, "2.0.0", publisher().current(), std::nullopt);
  WriteFileBytes(box.next + "/app.asar", kRelease2);
  testing_support::ExtendSparse(box.next + "/app.asar", std::uint64_t{4} << 30);
  launchExpecting(box, kRelease1);
  nothingStaged(box);
}

// Old key to new key through a pending trust file, then the old key signs
// nothing that installs.
TEST(ReleaseTrust, RotationThroughAPendingTrustFileRetiresTheOldKey) {
  Sandbox box;
  Publisher p;
  const std::string before = p.TrustFile();
  install(box, before);
  p.Rotate();
  pendSigned(box, kRelease2, "2.0.0", p.current(), p.TrustFile());
  launchExpecting(box, kRelease2);
  EXPECT_EQ(ReadFileBytes(trustPath(box)), p.TrustFile());
  nothingStaged(box);

  // Signed by the retired key alone: with the new trust file beside it, or
  // the old one (an older file does not take the trust back), or none.
  for (const std::optional<std::string>& trust :
       {std::optional<std::string>(p.TrustFile()), std::optional<std::string>(before),
        std::optional<std::string>()}) {
    SCOPED_TRACE(trust ? (*trust == before ? "old trust file" : "new trust file") : "none");
    pendSigned(box, kRelease3, "3.0.0", p.first(), trust);
    launchExpecting(box, kRelease2);
    EXPECT_EQ(ReadFileBytes(trustPath(box)), p.TrustFile());
  }
  pendSigned(box, kRelease3, "3.0.0", p.current(), std::nullopt);
  launchExpecting(box, kRelease3);
}

// An installation without release keys adopts them through one signed
// update; from then on a pair sealed with the key set alone is refused.
// A signed pair whose statement names something else still installs as it
// always has, but adopts nothing.
TEST(ReleaseTrust, AnInstallationWithoutReleaseKeysAdoptsThemThroughOneUpdate) {
  Sandbox box;
  Publisher p;
  install(box, std::nullopt);
  pendSigned(box, kRelease2, "2.0.0", p.current(), p.TrustFile(),
             [](key::ReleaseStatement& s) { s.archiveSha256 = std::string(64, 'c'); });
  launchExpecting(box, kRelease2);
  EXPECT_FALSE(FileExists(trustPath(box)));

  install(box, std::nullopt);
  pendSigned(box, kRelease2, "2.0.0", p.current(), p.TrustFile());
  launchExpecting(box, kRelease2);
  ASSERT_TRUE(FileExists(trustPath(box)));
  EXPECT_EQ(ReadFileBytes(trustPath(box)), p.TrustFile());
#ifndef _WIN32
  // Given the permissions a new manifest gets, once whole.
  const auto perms = fs::status(trustPath(box)).permissions();
  EXPECT_EQ(perms & (fs::perms::owner_read | fs::perms::owner_write),
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  nothingStaged(box);

  pendPair(box, kRelease3);
  launchExpecting(box, kRelease2);
  pendSigned(box, kRelease3, "3.0.0", p.current(), std::nullopt);
  launchExpecting(box, kRelease3);
}

// Ten launches at once with a signed pair that adopts: each starts Kavrel
// with a whole installation; whichever installed, the trust file and the
// pair went in together, and a launch alone then finds it all in place.
TEST(ReleaseTrust, TenLaunchesAtOnceAdoptOnce) {
  Sandbox box;
  box.UseTemp(box.tmp);
  Publisher p;
  install(box, std::nullopt);
  pendSigned(box, kRelease2, "2.0.0", p.current(), p.TrustFile());
  box.WritePlan({}, 1, 0);
  std::vector<testing_support::Command> launches(10, box.LaunchCommand());
  std::vector<testing_support::RunResult> results = testing_support::RunAll(launches);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << "launch " << i << ": " << results[i].err;
  }
  const bool installed = ReadFileBytes(box.asar) == kRelease2;
  EXPECT_TRUE(installed || ReadFileBytes(box.asar) == kRelease1);
  if (installed) {
    EXPECT_EQ(ReadFileBytes(trustPath(box)), p.TrustFile());
  }
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
  box.WritePlan({box.secret}, 1, 0);
  launchExpecting(box, kRelease2);
  EXPECT_EQ(ReadFileBytes(trustPath(box)), p.TrustFile());
  nothingStaged(box);
}

// A launch killed while it installs a large signed pair that adopts:
// whatever it left (nothing, a staged copy, the trust file without the
// pair), the next launch installs the pair and the trust file and starts
// Kavrel with them. (Killed at each rename: TrustInstall.* in tests/client.)
TEST(ReleaseTrust, ALaunchKilledDuringALargeSignedInstall) {
  Sandbox box;
  box.UseTemp(box.tmp);
  Publisher p;
  install(box, std::nullopt);
  const std::string big = AppAsar("2.0.0", 64 << 20);
  pendSigned(box, big, "2.0.0", p.current(), p.TrustFile());
  box.WritePlan({box.secret}, 1, 0);
  sys::Process launch = box.StartLaunch();
  // A staged copy shows that the install is under way; a fast machine may
  // be done before the first look, and then Kavrel runs.
  const auto staging = [&box] {
    for (const std::string& dir : {fs::path(box.asar).parent_path().string(), box.keyDir}) {
      for (const std::string& name : box.FilesIn(dir)) {
        if (name.find(".installing") != std::string::npos) return true;
      }
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!staging() && !FileExists(box.startedPath) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  launch.Terminate();
  launch.Wait();
  const std::string archive = ReadFileBytes(box.asar);
  EXPECT_TRUE(archive == kRelease1 || archive == big);
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes ||
              archive == big);  // killed between the archive's rename and the manifest's

  launchExpecting(box, big);
  EXPECT_EQ(ReadFileBytes(trustPath(box)), p.TrustFile());
  nothingStaged(box);
}

}  // namespace
}  // namespace e2e
