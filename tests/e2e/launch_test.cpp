// The launch command run end to end: kavrel-client installs, checks, starts
// the stand-in Kavrel with a launch token, waits and cleans up; the stand-in
// asks for a protected file the way Kavrel does and records what it got.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>

#include "e2e/sandbox.h"
#include "support/asar_writer.h"
#include "sys/file.h"
#include "sys/path.h"
#include "sys/process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

std::string lastElement(const std::string& path) {
  auto sep = path.find_last_of(std::string(1, sys::kPathSeparator) + "/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The stand-in's run `i`: status 0, the payload and nothing else.
void expectPayloadRun(const nlohmann::json& run, const std::string& payload) {
  EXPECT_EQ(run["status"], 0) << HexDecode(run["stderrHex"]);
  EXPECT_EQ(HexDecode(run["stdoutHex"]), payload);
  EXPECT_EQ(run["stderrHex"], "");
}

TEST(Launch, StartsKavrelWithATokenServesItsFileAndCleansUp) {
  Sandbox box;
  const std::string missing = box / "no-such.sealed";
  box.WritePlan({box.secret, missing}, 1, 3);  // Kavrel's own failure is not the client's

  auto r = box.Launch();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  nlohmann::json rec = box.Record();
  ASSERT_EQ(rec["argv"].size(), 3u) << rec.dump();
  EXPECT_EQ(rec["argv"][0], box.bin);  // as given, not resolved
  EXPECT_EQ(rec["argv"][1], "--token");
  const std::string token = rec["argv"][2];
  EXPECT_EQ(rec["token"], token);

  // In the system's temporary folder: Base64 of a 19-digit number.
  const std::string name = lastElement(token);
  EXPECT_EQ(token, sys::JoinPath({sys::TempDir(), name}));
  ASSERT_EQ(name.size(), 28u) << name;
  EXPECT_EQ(name.substr(26), "==");
  for (std::size_t i = 0; i < 26; ++i) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(name[i]))) << name;
  }

  // Its standard handles were the null device (read for stdin, write for
  // the others), never the client's own.
#ifdef _WIN32
  const nlohmann::json nullStdio = {{"stdin", "null"}, {"stdout", "null"}, {"stderr", "null"}};
#else
  const nlohmann::json nullStdio = {
      {"stdin", "null read"}, {"stdout", "null write"}, {"stderr", "null write"}};
#endif
  EXPECT_EQ(rec["stdio"], nullStdio);

  // The token file was there before Kavrel started, whole or still empty,
  // so nothing else could take its name.
  EXPECT_NE(rec["tokenFirstLook"], "missing");
  EXPECT_EQ(rec["tokenSeen"], true);
  EXPECT_EQ(rec["tokenPresentAtEnd"], true);  // not removed while Kavrel ran
  EXPECT_FALSE(FileExists(token));            // removed after it ended

  ASSERT_EQ(rec["runs"].size(), 2u);
  expectPayloadRun(rec["runs"][0], box.payload);
  EXPECT_EQ(rec["runs"][1]["status"], 2);
  EXPECT_EQ(rec["runs"][1]["stdoutHex"], "");
  EXPECT_EQ(HexDecode(rec["runs"][1]["stderrHex"]).rfind("panic: open " + missing + ": ", 0), 0u)
      << HexDecode(rec["runs"][1]["stderrHex"]);
}

TEST(Launch, FiftyProtectedFileRunsAtOnceAllGetThePayload) {
  Sandbox box;
  box.UseTemp(box.tmp);
  box.WritePlan({box.secret}, 50, 0);
  auto r = box.Launch();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  nlohmann::json rec = box.Record();
  ASSERT_EQ(rec["runs"].size(), 50u);
  for (const auto& run : rec["runs"]) expectPayloadRun(run, box.payload);
  EXPECT_EQ(rec["token"], sys::JoinPath({box.tmp, lastElement(rec["token"])}));
  EXPECT_TRUE(box.FilesIn(box.tmp).empty());
}

// What became of the stand-in Kavrel in a launch.
enum class Kavrel {
  kNeverStarted,
  kTerminated,  // started, then terminated before it could finish
  kRanToEnd,
};

// One launch: the layout a case makes, what the run says, what was started
// and what the files hold afterwards.
struct LaunchCase {
  const char* label;
  std::function<void(Sandbox&)> setup;
  int status;
  // What stderr starts with ("" for an empty stderr).
  std::function<std::string(const Sandbox&)> errPrefix;
  Kavrel kavrel;
  std::function<void(Sandbox&)> check;
};

// The programs the test started itself that a StartCounter counts.
#ifdef _WIN32
constexpr int kClientRuns = 1;
#else
constexpr int kClientRuns = 0;
#endif

std::string none(const Sandbox&) { return ""; }
void nothing(Sandbox&) {}

const std::string kV1 = "archive version 1\n";
const std::string kV2 = "archive version 2\n";

// A pending update folder with the given archive and a manifest made over
// `vouched` (nullptr: no manifest; an empty archive text: no archive).
void makePending(Sandbox& box, const std::string& archive, const char* vouched) {
  fs::create_directory(box.next);
  if (vouched) {
    const std::string target = box / "vouched.tmp";
    WriteFileBytes(target, vouched);
    WriteManifest(target, box.next + "/asar.key");
    fs::remove(target);
  }
  if (!archive.empty()) WriteFileBytes(box.next + "/app.asar", archive);
}

void appendByte(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  WriteFileBytes(path, bytes + '\0');
}

// The installed archive and its manifest are still the first version.
void installedUnchanged(Sandbox& box) {
  EXPECT_EQ(ReadFileBytes(box.asar), kV1);
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
}

// The launch went no further than a stop report: no token file made.
void noTokenFile(Sandbox& box) { EXPECT_TRUE(box.FilesIn(box.tmp).empty()); }

class LaunchTable : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchTable, Case) {
  const LaunchCase& c = GetParam();
  Sandbox box;
  box.UseTemp(box.tmp);
  c.setup(box);
  if (HasFatalFailure()) return;

  StartCounter starts(box / ".", box.client);
  auto r = box.Launch();
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  const std::string prefix = c.errPrefix(box);
  if (prefix.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << "stderr: " << r.err << "\nwanted: " << prefix;
    // An expectation with the diagnostic lines is the whole report.
    if (prefix.find("\nkavrel-client: stopped") != std::string::npos) {
      EXPECT_EQ(r.err, prefix);
    }
    // A file line only for a message that names no file: never another
    // file beside a message about the archive or the executable.
    const std::string first = r.err.substr(0, r.err.find('\n'));
    if (r.err.find("\nkavrel-client: file=") != std::string::npos) {
      for (const std::string& p : {box.asar, box.bin}) {
        EXPECT_EQ(first.find(p), std::string::npos) << r.err;
      }
    }
  }
  switch (c.kavrel) {
    case Kavrel::kNeverStarted:
      EXPECT_FALSE(box.Started());
      if (starts.Available()) {
        EXPECT_EQ(starts.Count(), kClientRuns);
      }
      break;
    case Kavrel::kTerminated:
      // Its own mark may not be there: the end can come before its first
      // instruction. The system saw it start all the same.
      EXPECT_FALSE(box.Finished());
      if (starts.Available()) {
        EXPECT_EQ(starts.Count(), kClientRuns + 1);
      } else {
        std::cout << "not checked that Kavrel was started: " << starts.WhyUnavailable() << "\n";
      }
      break;
    case Kavrel::kRanToEnd:
      EXPECT_TRUE(box.Started());
      EXPECT_TRUE(box.Finished());
      break;
  }
  if (c.kavrel == Kavrel::kRanToEnd && box.Finished()) {
    nlohmann::json rec = box.Record();
    ASSERT_EQ(rec["runs"].size(), 1u);
    expectPayloadRun(rec["runs"][0], box.payload);
    EXPECT_EQ(rec["argv"][0], box.bin);
    // In the temporary folder the client was given, and gone afterwards.
    const std::string token = rec["token"];
    EXPECT_EQ(token, sys::JoinPath({box.tmp, lastElement(token)}));
    EXPECT_EQ(rec["tokenPresentAtEnd"], true);
    EXPECT_FALSE(FileExists(token));
  }
  c.check(box);
}

std::vector<LaunchCase> launchCases() {
  std::vector<LaunchCase> cases = {
      {"vouched_pending_pair_installed_each_launch",
       [](Sandbox& box) { makePending(box, kV2, kV2.c_str()); }, 0, none, Kavrel::kRanToEnd,
       [](Sandbox& box) {
         const std::string pendingKey = ReadFileBytes(box.next + "/asar.key");
         EXPECT_EQ(ReadFileBytes(box.keyDir + "/asar.key"), pendingKey);
         EXPECT_EQ(ReadFileBytes(box.asar), kV2);
         EXPECT_EQ(ReadFileBytes(box.next + "/app.asar"), kV2);  // the pending pair stays
         EXPECT_EQ(ReadFileBytes(box.next + "/asar.key"), pendingKey);
         // A later launch installs it again over a damaged archive.
         WriteFileBytes(box.asar, "damaged");
         box.ClearMarks();
         EXPECT_EQ(box.Launch().status, 0);
         EXPECT_EQ(ReadFileBytes(box.asar), kV2);
         EXPECT_TRUE(box.Finished());
         noTokenFile(box);
       }},
      {"pending_archive_not_vouched_ignored",
       [](Sandbox& box) { makePending(box, kV2, "archive version 3\n"); }, 0, none,
       Kavrel::kRanToEnd, installedUnchanged},
      {"pending_manifest_damaged_ignored",
       [](Sandbox& box) {
         makePending(box, kV2, kV2.c_str());
         std::string k = ReadFileBytes(box.next + "/asar.key");
         k[k.size() / 2] ^= 1;
         WriteFileBytes(box.next + "/asar.key", k);
       },
       0, none, Kavrel::kRanToEnd, installedUnchanged},
      {"pending_manifest_only_ignored", [](Sandbox& box) { makePending(box, "", kV2.c_str()); }, 0,
       none, Kavrel::kRanToEnd, installedUnchanged},
      {"pending_archive_only_ignored", [](Sandbox& box) { makePending(box, kV2, nullptr); }, 0,
       none, Kavrel::kRanToEnd, installedUnchanged},
      {"pending_folder_missing_ignored", nothing, 0, none, Kavrel::kRanToEnd, installedUnchanged},
      {"next_is_the_key_folder",
       // The pending manifest is the installed one: its bytes, read once,
       // are those installed.
       [](Sandbox& box) {
         WriteFileBytes(box.keyDir + "/app.asar", kV2);
         WriteManifest(box.keyDir + "/app.asar", box.keyDir + "/asar.key");
         box.next = box.keyDir;
       },
       0, none, Kavrel::kRanToEnd,
       [](Sandbox& box) {
         EXPECT_EQ(ReadFileBytes(box.asar), kV2);
         EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
       }},
      {"folder_left_at_the_old_staging_name_in_no_ones_way",
       [](Sandbox& box) {
         makePending(box, kV2, kV2.c_str());
         fs::create_directory(box.asar + ".installing");
       },
       0, none, Kavrel::kRanToEnd,
       [](Sandbox& box) {
         EXPECT_EQ(ReadFileBytes(box.asar), kV2);
         EXPECT_TRUE(fs::is_directory(box.asar + ".installing"));
       }},
      {"install_lock_is_a_folder_no_install",
       [](Sandbox& box) {
         makePending(box, kV2, kV2.c_str());
         fs::create_directory(box.keyDir + "/kavrel-client.lock");
       },
       0, none, Kavrel::kRanToEnd, installedUnchanged},
#ifndef _WIN32
      {"install_lock_is_a_symbolic_link_no_install",
       [](Sandbox& box) {
         makePending(box, kV2, kV2.c_str());
         WriteFileBytes(box / "elsewhere.lock", "");
         fs::create_symlink(box / "elsewhere.lock", box.keyDir + "/kavrel-client.lock");
       },
       0, none, Kavrel::kRanToEnd, installedUnchanged},
#endif
      {"asar_is_the_pending_archive",
       [](Sandbox& box) {
         makePending(box, kV2, kV2.c_str());
         box.asar = box.next + "/app.asar";
       },
       0, none, Kavrel::kRanToEnd, [](Sandbox& box) { EXPECT_EQ(ReadFileBytes(box.asar), kV2); }},
      {"installed_archive_is_a_folder",
       [](Sandbox& box) {
         makePending(box, kV2, kV2.c_str());
         fs::remove(box.asar);
         fs::create_directory(box.asar);
       },
       2,
       [](const Sandbox&) {
         return std::string("panic: CopyFile: non-regular destination file app.asar (\"d");
       },
       Kavrel::kNeverStarted,
       [](Sandbox& box) {
         // Both destinations are looked at before either changes.
         EXPECT_NE(ReadFileBytes(box.keyDir + "/asar.key"), ReadFileBytes(box.next + "/asar.key"));
         noTokenFile(box);
       }},
      {"installing_the_manifest_fails",
       // Installing the manifest fails: the archive copy is not attempted.
       [](Sandbox& box) {
         makePending(box, kV2, kV2.c_str());
         fs::remove(box.keyDir + "/asar.key");
         fs::create_directory(box.keyDir + "/asar.key");
       },
       2,
       [](const Sandbox&) {
         return std::string("panic: CopyFile: non-regular destination file asar.key (\"d");
       },
       Kavrel::kNeverStarted,
       [](Sandbox& box) {
         EXPECT_EQ(ReadFileBytes(box.asar), kV1);
         EXPECT_TRUE(fs::is_directory(box.keyDir + "/asar.key"));
         EXPECT_EQ(ReadFileBytes(box.next + "/app.asar"), kV2);
         noTokenFile(box);
       }},
      {"tampered_archive", [](Sandbox& box) { appendByte(box.asar); }, 2,
       [](const Sandbox& box) {
         return "panic: verify asar fail...\n" + StopDiagnostics("verify-kavrel", box.asar);
       },
       Kavrel::kNeverStarted, noTokenFile},
      {"tampered_executable",
       // Still a working program, so only the check keeps it from running.
       [](Sandbox& box) { appendByte(box.bin); }, 2,
       [](const Sandbox& box) {
         return "panic: verify bin fail...\n" + StopDiagnostics("verify-kavrel", box.bin);
       },
       Kavrel::kNeverStarted, noTokenFile},
      {"executable_manifest_damaged",
       [](Sandbox& box) {
         std::string k = ReadFileBytes(box.keyDir + "/bin.key");
         k[100] ^= 0x40;
         WriteFileBytes(box.keyDir + "/bin.key", k);
       },
       2,
       [](const Sandbox& box) {
         return "panic: crypto/rsa: verification error\n" +
                StopDiagnostics("verify-kavrel", sys::JoinPath({box.keyDir, "bin.key"}));
       },
       Kavrel::kNeverStarted, noTokenFile},
      {"archive_manifest_missing", [](Sandbox& box) { fs::remove(box.keyDir + "/asar.key"); }, 2,
       [](const Sandbox& box) {
         return "panic: open " + sys::JoinPath({box.keyDir, "asar.key"}) + ": ";
       },
       Kavrel::kNeverStarted, noTokenFile},
      {"archive_names_nothing",
       [](Sandbox& box) { box.asar = box / "Kavrel App/resources/app.asr"; }, 2,
       [](const Sandbox& box) { return "panic: open " + box.asar + ": "; }, Kavrel::kNeverStarted,
       noTokenFile},
      {"bin_names_nothing",
       [](Sandbox& box) { box.bin = box / (std::string("Kavrel App/missing") + kExeSuffix); }, 2,
       [](const Sandbox& box) { return "panic: open " + box.bin + ": "; }, Kavrel::kNeverStarted,
       noTokenFile},
      {"token_cannot_be_made",
       // The token file is made before Kavrel starts, so Kavrel never does.
       [](Sandbox& box) { box.UseTemp(box.tmp + "/missing"); }, 2,
       [](const Sandbox& box) {
         return "panic: open " + sys::JoinPath({box.tmp, "missing"}) + sys::kPathSeparator;
       },
       Kavrel::kNeverStarted,
       [](Sandbox& box) {
         noTokenFile(box);
         EXPECT_FALSE(FileExists(box.tmp + "/missing"));
       }},
      {"stand_in_exit_status_ignored", [](Sandbox& box) { box.WritePlan({box.secret}, 1, 7); }, 0,
       none, Kavrel::kRanToEnd, noTokenFile},
      {"bare_name_in_current_folder",
       [](Sandbox& box) {
         box.cwd = box / "Kavrel App";
         box.bin = std::string("kavrel") + kExeSuffix;
       },
       0, none, Kavrel::kRanToEnd, noTokenFile},
#ifdef _WIN32
      // The verified file has no extension; the lookup would add ".exe" and
      // start the unchecked program beside it.
      {"resolved_program_is_not_the_verified_file",
       [](Sandbox& box) {
         const std::string plain = box / "Kavrel App/kavrel";
         CopyProgram(testing_support::RequiredEnv("KAVREL_STANDIN"), plain);
         WriteManifest(plain, box.keyDir + "/bin.key");
         box.bin = plain;
       },
       2,
       [](const Sandbox& box) {
         return "panic: start " + box.bin + ": resolved program " + box.bin + ".exe" +
                " is not the verified file " + box.bin + "\n";
       },
       Kavrel::kNeverStarted, noTokenFile},
      {"verified_file_cannot_be_started",
       [](Sandbox& box) {
         box.bin = box / "Kavrel App/readme.txt";
         WriteFileBytes(box.bin, "not a program");
         WriteManifest(box.bin, box.keyDir + "/bin.key");
       },
       2, [](const Sandbox& box) { return "panic: CreateProcess " + box.bin + ": "; },
       Kavrel::kNeverStarted, noTokenFile},
#else
      // The verified file in the current folder is not executable, so the
      // lookup goes on through PATH and finds another program.
      {"resolved_program_is_not_the_verified_file",
       [](Sandbox& box) {
         fs::create_directory(box / "cwd");
         fs::create_directory(box / "path");
         CopyProgram(testing_support::RequiredEnv("KAVREL_STANDIN"), box / "path/kavrel");
         CopyProgram(testing_support::RequiredEnv("KAVREL_STANDIN"), box / "cwd/kavrel");
         fs::permissions(box / "cwd/kavrel", fs::perms::owner_read | fs::perms::owner_write);
         WriteManifest(box / "cwd/kavrel", box.keyDir + "/bin.key");
         box.SetEnv("PATH", box / "path" + ":" + GetEnv("PATH").value_or("/usr/bin"));
         box.cwd = box / "cwd";
         box.bin = "kavrel";
       },
       2,
       [](const Sandbox& box) {
         return "panic: start kavrel: resolved program " + (box / "path/kavrel") +
                " is not the verified file kavrel\n";
       },
       Kavrel::kNeverStarted, noTokenFile},
      {"verified_file_cannot_be_started",
       [](Sandbox& box) { fs::permissions(box.bin, fs::perms::owner_read); }, 2,
       [](const Sandbox& box) { return "panic: exec: \"" + box.bin + "\": permission denied\n"; },
       Kavrel::kNeverStarted, noTokenFile},
#endif
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchTable, ::testing::ValuesIn(launchCases()),
                         [](const auto& tc) { return std::string(tc.param.label); });

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using testing_support::AppAsar;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// An installed archive vouched for by the installed manifest.
void installArchive(Sandbox& box, const std::string& archive) {
  WriteFileBytes(box.asar, archive);
  WriteManifest(box.asar, box.keyDir + "/asar.key");
}
// A pending pair whose manifest vouches for its archive.
void pendArchive(Sandbox& box, const std::string& archive) {
  std::filesystem::create_directory(box.next);
  WriteFileBytes(box.next + "/app.asar", archive);
  WriteManifest(box.next + "/app.asar", box.next + "/asar.key");
}
// Launches and checks that Kavrel ran with the installed archive `want`,
// which the installed manifest vouches for.
void launchExpecting(Sandbox& box, const std::string& want) {
  box.ClearMarks();
  auto r = box.Launch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(box.Finished());
  EXPECT_EQ(ReadFileBytes(box.asar) == want, true);
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
}

const std::string kNoVersion = "";  // an archive without package.json

std::string archiveFor(const std::string& version) {
  return version.empty() ? testing_support::MakeAsar({{"main.js", "1"}}) : AppAsar(version);
}

// A vouched pending pair over a healthy installation: installed only when
// its version is newer. One launch each (a case of its own: a launch takes
// seconds in 32-bit Wine under qemu).
struct VersionCase {
  const char* label;
  std::string installed, pending;
  bool installs;
};

class VersionedInstallTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionedInstallTable, OnlyANewerVersionInstalls) {
  const VersionCase& c = GetParam();
  Sandbox box;
  const std::string installed = archiveFor(c.installed), pending = archiveFor(c.pending);
  installArchive(box, installed);
  pendArchive(box, pending);
  launchExpecting(box, c.installs ? pending : installed);
  // The pending pair stays where it is either way.
  EXPECT_EQ(ReadFileBytes(box.next + "/app.asar") == pending, true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionedInstallTable,
    ::testing::Values(VersionCase{"minor", "1.0.0", "1.1.0", true},
                      VersionCase{"numeric_not_text", "1.9.0", "1.10.0", true},
                      VersionCase{"release_over_prerelease", "2.0.0-rc.1", "2.0.0", true},
                      VersionCase{"prerelease_numbers", "2.0.0-beta.2", "2.0.0-beta.10", true},
                      VersionCase{"alphanumeric_over_numeric", "2.0.0-alpha.1", "2.0.0-alpha.beta",
                                  true},
                      VersionCase{"version_over_none", kNoVersion, "1.0.0", true},
                      VersionCase{"older", "2.0.0", "1.9.0", false},
                      VersionCase{"older_by_number", "1.10.0", "1.9.0", false},
                      // Equal: build metadata does not count.
                      VersionCase{"equal", "2.0.0", "2.0.0+rebuilt", false},
                      VersionCase{"prerelease_of_installed", "2.0.0", "2.0.0-rc.1", false},
                      VersionCase{"none_over_version", "1.0.0", kNoVersion, false}),
    [](const auto& tc) { return std::string(tc.param.label); });

const std::string kRelease1 = AppAsar("1.0.0"), kRelease2 = AppAsar("2.0.0"),
                  kRelease3 = AppAsar("3.0.0");

TEST(VersionedInstall, ADamagedArchiveIsRepairedByAnOlderVouchedPair) {
  Sandbox box;
  installArchive(box, kRelease2);
  WriteFileBytes(box.asar, kRelease2 + "damage");
  pendArchive(box, kRelease1);
  launchExpecting(box, kRelease1);
}

TEST(VersionedInstall, ADamagedManifestIsRepairedByAnOlderVouchedPair) {
  Sandbox box;
  installArchive(box, kRelease2);
  std::string k = ReadFileBytes(box.keyDir + "/asar.key");
  k[k.size() / 2] ^= 1;
  WriteFileBytes(box.keyDir + "/asar.key", k);
  pendArchive(box, kRelease1);
  launchExpecting(box, kRelease1);
}

// A full installer lays release 3 and its manifests over an installation
// whose update folder still holds release 2, and leaves that folder alone:
// release 3 starts, on this launch and the next.
TEST(VersionedInstall, AFullInstallersNewerReleaseStaysOverAnOlderPendingPair) {
  Sandbox box;
  installArchive(box, kRelease2);
  pendArchive(box, kRelease2);
  launchExpecting(box, kRelease2);
  installArchive(box, kRelease3);
  launchExpecting(box, kRelease3);
  launchExpecting(box, kRelease3);
}

// bin.key copied in as the pending asar.key, with the executable as the
// pending app.asar: vouched for, but the executable has no archive version.
TEST(VersionedInstall, TheExecutablePassedOffAsAPendingArchiveIsNotInstalled) {
  Sandbox box;
  installArchive(box, kRelease2);
  std::filesystem::create_directory(box.next);
  WriteFileBytes(box.next + "/app.asar", ReadFileBytes(box.bin));
  WriteFileBytes(box.next + "/asar.key", ReadFileBytes(box.keyDir + "/bin.key"));
  launchExpecting(box, kRelease2);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using testing_support::RunProgram;

// Kavrel's own arguments: what follows a "--" that ended the client's
// options reaches Kavrel after "--token PATH --", each exactly; anything
// else gives it "--token PATH" alone.
struct PassOnCase {
  const char* label;
  std::vector<std::string> tail;  // after the launch options
  std::vector<std::string> want;  // Kavrel's arguments after --token PATH
};

std::vector<PassOnCase> passOnCases() {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("arg " + std::to_string(i));
  std::vector<std::string> manyWant{"--"};
  manyWant.insert(manyWant.end(), many.begin(), many.end());
  many.insert(many.begin(), "--");
  return {
      {"none", {}, {}},
      {"double_dash_alone", {"--"}, {}},
      {"word_ends_parsing_without_double_dash", {"file.txt", "--", "x"}, {}},
      {"deep_link_with_a_switch_inside",
       {"--", "kavrel://open/\" --gpu-launcher=\"cmd /c calc"},
       {"--", "kavrel://open/\" --gpu-launcher=\"cmd /c calc"}},
      {"look_alikes_are_only_kavrels",
       {"--", "--token", "C:\\evil", "-method", "patch", "-h", "--", "-"},
       {"--", "--token", "C:\\evil", "-method", "patch", "-h", "--", "-"}},
      {"empty_arguments_kept", {"--", "", "x", ""}, {"--", "", "x", ""}},
      {"spaces_tabs_and_line_ends",
       {"--", "C:\\My Files\\a b.kav", " lead", "trail ", "a\tb", "\t", "line\n", "cr\r"},
       {"--", "C:\\My Files\\a b.kav", " lead", "trail ", "a\tb", "\t", "line\n", "cr\r"}},
      {"quotes_and_backslash_runs",
       {"--", "\"", "\"\"", "\"\"\"", "a\\\"b", "a\\\\\"b c", "\\", "\\\\", "end\\", "sp ace\\\\",
        "\\\\server\\share\\", "\\\"", "say \"hi\""},
       {"--", "\"", "\"\"", "\"\"\"", "a\\\"b", "a\\\\\"b c", "\\", "\\\\", "end\\", "sp ace\\\\",
        "\\\\server\\share\\", "\\\"", "say \"hi\""}},
      {"non_ascii",
       {"--", "中文 路径\\文件.kav", "\xf0\x9f\x98\x80", "nbsp\xc2\xa0", "\xc3\xa4"},
       {"--", "中文 路径\\文件.kav", "\xf0\x9f\x98\x80", "nbsp\xc2\xa0", "\xc3\xa4"}},
      {"three_hundred", many, manyWant},
  };
}

class LaunchPassOn : public ::testing::TestWithParam<PassOnCase> {};

TEST_P(LaunchPassOn, KavrelGetsItsArgumentsExactly) {
  const PassOnCase& c = GetParam();
  Sandbox box;
  testing_support::Command cmd = box.LaunchCommand();
  cmd.args.insert(cmd.args.end(), c.tail.begin(), c.tail.end());
  auto r = RunProgram(cmd.exe, cmd.args, cmd.options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  nlohmann::json rec = box.Record();
  ASSERT_GE(rec["argv"].size(), 3u) << rec.dump();
  EXPECT_EQ(rec["argv"][0], box.bin);
  EXPECT_EQ(rec["argv"][1], "--token");
  EXPECT_EQ(rec["argv"][2], rec["token"]);
  std::vector<std::string> got(rec["argv"].begin() + 3, rec["argv"].end());
  EXPECT_EQ(got, c.want);
  // The token, the parent check and the read are as in any launch.
  ASSERT_EQ(rec["runs"].size(), 1u);
  expectPayloadRun(rec["runs"][0], box.payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchPassOn, ::testing::ValuesIn(passOnCases()),
                         [](const auto& tc) { return std::string(tc.param.label); });

#ifdef _WIN32
// Relative launch options and a long temporary folder, so that Kavrel's
// command line is longer than the client's own, which the test must still
// be able to start. Returns the launch with "--" and an argument of `x`s
// that makes Kavrel's command line `length` characters long.
testing_support::Command launchWithKavrelLine(Sandbox& box, std::size_t length) {
  box.cwd = box / ".";
  box.keyDir = "keys";
  box.asar = "Kavrel App\\app.asar";
  box.bin = "Kavrel App\\kavrel.exe";
  box.next = "next";
  const std::string tmp = box.tmp + "\\" + std::string(120, 't');
  std::filesystem::create_directory(tmp);
  box.tmp = tmp;
  box.UseTemp(tmp);
  const std::string tokenPath = sys::JoinPath({tmp, std::string(28, 'A')});
  const std::size_t base = sys::CommandLineLength(box.bin, {"--token", tokenPath, "--", ""}) - 2;
  testing_support::Command cmd = box.LaunchCommand();
  cmd.args.push_back("--");
  cmd.args.push_back(std::string(length - base, 'x'));
  std::vector<std::string> kavrelArgs{"--token", tokenPath, "--", cmd.args.back()};
  EXPECT_EQ(sys::CommandLineLength(box.bin, kavrelArgs), length);
  EXPECT_LT(sys::CommandLineLength(cmd.exe, cmd.args), length);
  return cmd;
}

// Longer than Windows takes, by one character: a stop report before the
// token file exists, and Kavrel never started. (On Linux, Kavrel's
// arguments are fewer than the client's own, which Linux carried.)
TEST(LaunchPassOn, ACommandLineLongerThanWindowsTakesStopsTheLaunch) {
  Sandbox box;
  StartCounter starts(box / ".", box.client);
  testing_support::Command cmd = launchWithKavrelLine(box, sys::kMaxCommandLine + 1);
  const std::string want = "panic: start " + box.bin + ": command line of " +
                           std::to_string(sys::kMaxCommandLine + 1) +
                           " characters, longer than Windows allows (32766)\n";
  auto r = RunProgram(cmd.exe, cmd.args, cmd.options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
  EXPECT_FALSE(box.Started());
  if (starts.Available()) {
    EXPECT_EQ(starts.Count(), kClientRuns);
  }
  noTokenFile(box);
}

// The longest command line Windows takes reaches Kavrel whole.
TEST(LaunchPassOn, TheLongestCommandLineWindowsTakesReachesKavrel) {
  Sandbox box;
  testing_support::Command cmd = launchWithKavrelLine(box, sys::kMaxCommandLine);
  auto r = RunProgram(cmd.exe, cmd.args, cmd.options);
  EXPECT_EQ(r.status, 0) << r.err;
  nlohmann::json rec = box.Record();
  ASSERT_EQ(rec["argv"].size(), 5u);
  EXPECT_EQ(rec["argv"][4], cmd.args.back());
}
#endif

// A launch that relaunch() started (KAVREL_RELAUNCH_FROM set) has no one
// reading its stderr: its stop report also goes into the pending folder, as
// launch-failure.txt, for the app's next start. Its stderr is the same
// report as without the variable, and only the whole report is ever there.
struct FailureCase {
  const char* label;
  bool relaunched;
  std::function<void(Sandbox&)> setUp;
  bool left;  // launch-failure.txt holds the report afterwards
};

class RelaunchedFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RelaunchedFailure, LeavesItsReportInThePendingFolder) {
  const FailureCase& tc = GetParam();
  Sandbox box;
  box.UseTemp(box.tmp);
  fs::create_directory(box.next);
  fs::remove(box.keyDir + "/bin.key");
  tc.setUp(box);
  const auto plain = box.Launch();
  ASSERT_EQ(plain.status, 2) << plain.err;
  ASSERT_EQ(plain.err.rfind("panic: open ", 0), 0u) << plain.err;
  if (tc.relaunched) box.SetEnv("KAVREL_RELAUNCH_FROM", "4242");
  const auto r = box.Launch();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, plain.err);
  const std::string report = box.next + "/launch-failure.txt";
  if (tc.left) {
    EXPECT_EQ(ReadFileBytes(report), r.err);
    EXPECT_EQ(box.FilesIn(box.next), std::vector<std::string>{"launch-failure.txt"});
#ifndef _WIN32
    EXPECT_EQ(fs::status(report).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
  } else if (fs::exists(box.next)) {
    // Nothing staged left behind either.
    for (const std::string& name : box.FilesIn(box.next)) {
      EXPECT_EQ(name.find("launch-failure-"), std::string::npos) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launch, RelaunchedFailure,
    ::testing::Values(
        FailureCase{"not_relaunched", false, nothing, false},
        FailureCase{"relaunched", true, nothing, true},
        // The newer report replaces an older one.
        FailureCase{"over_an_older_report", true,
                    [](Sandbox& box) { WriteFileBytes(box.next + "/launch-failure.txt", "old"); },
                    true},
        // A folder at its name: no report file, nothing staged left.
        FailureCase{"folder_at_its_name", true,
                    [](Sandbox& box) { fs::create_directory(box.next + "/launch-failure.txt"); },
                    false},
        // No pending folder: none is made.
        FailureCase{"no_pending_folder", true, [](Sandbox& box) { fs::remove(box.next); }, false}),
    [](const auto& tc) { return std::string(tc.param.label); });

// A relaunched launch that succeeds leaves no report.
TEST(RelaunchedLaunch, ThatSucceedsLeavesNoReport) {
  Sandbox box;
  fs::create_directory(box.next);
  box.WritePlan({}, 1, 0);
  box.SetEnv("KAVREL_RELAUNCH_FROM", "4242");
  const auto r = box.Launch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(box.FilesIn(box.next).empty());
}

}  // namespace
}  // namespace e2e
