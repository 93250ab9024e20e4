// Launches side by side and cut short: a launch never changes the archive of
// a running Kavrel, installs only whole vouched pairs, and a launch killed at
// any point leaves nothing that the next launch does not put right.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "e2e/sandbox.h"
#include "key/checks.h"
#include "support/asar_writer.h"
#include "sys/process.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf.h"
#else
#include <signal.h>
#endif

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::AppAsar;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xFF);
  return s;
}

// A vouched pending pair holding `archive`, written the way an updater
// should: the archive first, its manifest last.
void makePending(Sandbox& box, const std::string& archive) {
  fs::create_directories(box.next);
  WriteFileBytes(box.next + "/app.asar", archive);
  WriteManifest(box.next + "/app.asar", box.next + "/asar.key");
}

// The staged copies (and kept old archives) beside the installed files.
std::vector<std::string> staged(const Sandbox& box) {
  std::vector<std::string> found;
  for (const std::string& dir : {box / "Kavrel App", box.keyDir}) {
    for (const std::string& name : box.FilesIn(dir)) {
      if (name.find(".installing") != std::string::npos) found.push_back(name);
    }
  }
  return found;
}

// What every launch must leave: a manifest that vouches for the archive,
// no staged copy beside either, no token.
void expectWholeInstallation(const Sandbox& box) {
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
  EXPECT_EQ(staged(box), std::vector<std::string>{});
  EXPECT_TRUE(box.FilesIn(box.tmp).empty());
}

// Waits for a file another process makes (or `orPath`); false after two
// minutes, far above any honest wait here, also under emulation.
bool waitFor(const std::string& path, const std::string& orPath = "") {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!FileExists(path) && (orPath.empty() || !FileExists(orPath))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct HoldCase {
  const char* label;
  const char* share;  // how the stand-in holds its archive (Windows)
};

class HeldArchive : public ::testing::TestWithParam<HoldCase> {};

// Kavrel holds its archive open while a second launch runs with a new
// pending pair: the second launch starts its own Kavrel with the installed
// files and installs nothing; the first Kavrel sees one size and the same
// bytes throughout. The first launch after it ends installs the new pair.
TEST_P(HeldArchive, ASecondLaunchLeavesTheRunningArchiveAlone) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string v2 = pattern(3 << 20, 2), v3 = pattern((3 << 20) + 777, 3);
  makePending(box, v2);
  const std::string release = box / "release";
  box.WritePlan(
      {box.secret}, 1, 0,
      "hold " + box.asar + "\nholdshare " + GetParam().share + "\nuntil " + release + "\n");
  sys::Process first = box.StartLaunch();
  ASSERT_TRUE(waitFor(box.startedPath)) << "the first Kavrel never started";
  EXPECT_EQ(ReadFileBytes(box.asar), v2);

  // An update arrives while Kavrel runs; a double click starts a second
  // launch, whose Kavrel asks for its file and ends at once.
  makePending(box, v3);
  const std::string firstRecord = box.recordPath;
  box.recordPath = box / "second.json";
  box.startedPath = box / "second.started";
  box.WritePlan({box.secret}, 1, 0);
  auto second = box.Launch();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  ASSERT_TRUE(box.Finished());
  EXPECT_EQ(box.Record()["runs"][0]["status"], 0);
  EXPECT_EQ(ReadFileBytes(box.asar), v2);

  WriteFileBytes(release, "");
  EXPECT_EQ(first.Wait().value, 0);
  box.recordPath = firstRecord;
  nlohmann::json held = box.Record()["held"];
  EXPECT_EQ(held["sizes"], nlohmann::json::array({v2.size()})) << held.dump();
  EXPECT_EQ(held["unchanged"], true);

  box.ClearMarks();
  auto third = box.Launch();
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(ReadFileBytes(box.asar), v3);
  expectWholeInstallation(box);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Share, HeldArchive,
                         ::testing::Values(HoldCase{"shared_writing", "write"},
                                           HoldCase{"reading_only", "read"}),
                         [](const auto& tc) { return std::string(tc.param.label); });
#else
INSTANTIATE_TEST_SUITE_P(Share, HeldArchive, ::testing::Values(HoldCase{"open", "read"}),
                         [](const auto& tc) { return std::string(tc.param.label); });
#endif

// The variable the module's relaunch() sets for a restart into an update.
constexpr const char* kRelaunchFrom = "KAVREL_RELAUNCH_FROM";

// Second starts beside a running Kavrel (a link clicked, a file opened),
// timed on one clock. None may install under the running Kavrel. A start
// that names an ending Kavrel (a restart) waits for its launch's hold, up
// to 2 s, but only for a pair it could install; every other start goes on
// at once.
TEST(SecondStart, OnlyARestartIntoAnUpdateWaitsForTheRunningLaunch) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string v1 = AppAsar("1.0.0"), v2 = AppAsar("2.0.0"), v3 = AppAsar("3.0.0");
  WriteFileBytes(box.asar, v2);
  WriteManifest(box.asar, box.keyDir + "/asar.key");
  const std::string release = box / "release";
  box.WritePlan({}, 1, 0, "hold " + box.asar + "\nholdshare read\nuntil " + release + "\n");
  sys::Process first = box.StartLaunch();
  ASSERT_TRUE(waitFor(box.startedPath)) << "the first Kavrel never started";
  box.recordPath = box / "second.json";
  box.startedPath = box / "second.started";
  box.WritePlan({}, 1, 0);

  struct Case {
    const char* label;
    const std::string* pending;  // nullptr: an empty update folder
    bool restart;
  } cases[] = {
      {"a link, no update staged", nullptr, false},
      {"a link, a newer update staged", &v3, false},
      {"a restart, an older pair left", &v1, true},
      {"a restart, a newer update staged", &v3, true},
  };
  std::vector<double> took;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(box.next);
    if (c.pending) makePending(box, *c.pending);
    EnvOverride hint(kRelaunchFrom, c.restart ? std::optional<std::string>("4242") : std::nullopt);
    box.ClearMarks();
    const auto start = std::chrono::steady_clock::now();
    auto r = box.Launch();
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(box.Finished());
    EXPECT_EQ(ReadFileBytes(box.asar), v2);
  }
  // The last case waited the whole bound; the others none of it.
  for (std::size_t i = 0; i + 1 < took.size(); ++i) {
    EXPECT_LT(took[i] + 1.0, took.back())
        << cases[i].label << ": " << took[i] << " s against " << took.back() << " s";
  }

  WriteFileBytes(release, "");
  EXPECT_EQ(first.Wait().value, 0);
  expectWholeInstallation(box);
}

// A restart into an update: Kavrel ends, its launch ends a moment later,
// and the client that relaunch() started meanwhile installs the update.
TEST(SecondStart, ARestartIntoAnUpdateInstallsIt) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string v2 = AppAsar("2.0.0"), v3 = AppAsar("3.0.0");
  WriteFileBytes(box.asar, v2);
  WriteManifest(box.asar, box.keyDir + "/asar.key");
  const std::string release = box / "release";
  box.WritePlan({}, 1, 0, "until " + release + "\n");
  sys::Process first = box.StartLaunch();
  ASSERT_TRUE(waitFor(box.startedPath)) << "the first Kavrel never started";
  makePending(box, v3);
  const std::string firstRecord = box.recordPath;
  WriteFileBytes(release, "");
  ASSERT_TRUE(waitFor(firstRecord)) << "the first Kavrel never ended";

  box.recordPath = box / "second.json";
  box.startedPath = box / "second.started";
  box.WritePlan({}, 1, 0);
  EnvOverride hint(kRelaunchFrom, "4242");
  auto r = box.Launch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(box.Finished());
  EXPECT_EQ(ReadFileBytes(box.asar), v3);
  EXPECT_EQ(first.Wait().value, 0);
  expectWholeInstallation(box);
}

// Twenty launches at once with a vouched pending pair: all start Kavrel with
// a whole installation, old or new (a launch installs only while no other
// one holds the lock, and at once none may be alone); the first launch on
// its own then installs the pair.
TEST(SideBySide, TwentyLaunchesAtOnceWithAPendingPair) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string v2 = pattern(1 << 20, 2);
  makePending(box, v2);
  box.WritePlan({}, 1, 0);
  std::vector<testing_support::Command> launches(20, box.LaunchCommand());
  std::vector<testing_support::RunResult> results = testing_support::RunAll(launches);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << "launch " << i << ": " << results[i].err;
    EXPECT_EQ(results[i].err, "") << "launch " << i;
  }
  const std::string installed = ReadFileBytes(box.asar);
  EXPECT_TRUE(installed == v2 || installed == "archive version 1\n");
  expectWholeInstallation(box);

  auto alone = box.Launch();
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(ReadFileBytes(box.asar), v2);
  expectWholeInstallation(box);
}

// A launch killed while it copies a large pending archive: whatever it left,
// the next launch installs the pair and starts Kavrel with it. (A kill at a
// chosen step, between the renames too: InstallRenames.* in
// tests/client/install_test.cpp.)
TEST(SideBySide, ALaunchKilledDuringALargeInstall) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string v2 = pattern(64 << 20, 2);
  makePending(box, v2);
  box.WritePlan({box.secret}, 1, 0);
  sys::Process launch = box.StartLaunch();
  // A staged copy shows that the install is under way; a fast machine may
  // be done before the first look, and then Kavrel runs.
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (staged(box).empty() && !FileExists(box.startedPath) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  launch.Terminate();
  launch.Wait();

  auto r = box.Launch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(box.Finished());
  EXPECT_EQ(ReadFileBytes(box.asar), v2);
  expectWholeInstallation(box);
}

#ifdef _WIN32
// A file held open without delete sharing, as a Kavrel started some other
// way holds its archive, cannot be renamed onto. Whichever of the two it
// is, the launch stops with the rename's failure and the installation is as
// it was; once it is let go, the next launch installs the pair.
TEST(SideBySide, AFailedRenameOfEitherFileLeavesTheInstallationAsItWas) {
  for (bool archiveHeld : {true, false}) {
    SCOPED_TRACE(archiveHeld ? "archive held" : "manifest held");
    Sandbox box;
    box.UseTemp(box.tmp);
    const std::string v2 = pattern(1 << 20, 2);
    makePending(box, v2);
    const std::string oldManifest = ReadFileBytes(box.keyDir + "/asar.key");
    const std::string held = archiveHeld ? box.asar : box.keyDir + "/asar.key";
    // Shared for writing, so only the rename meets the hold.
    HANDLE h =
        CreateFileW(sys::Widen(held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto r = box.Launch();
    CloseHandle(h);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("panic: rename ", 0), 0u) << r.err;
    EXPECT_EQ(ReadFileBytes(box.asar), "archive version 1\n");
    EXPECT_EQ(ReadFileBytes(box.keyDir + "/asar.key"), oldManifest);
    EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
    // The old archive's second name shares its hold, so it cannot go
    // either; the next install removes it.
    for (const std::string& name : staged(box)) {
      EXPECT_TRUE(archiveHeld && name.size() > 4 && name.substr(name.size() - 4) == ".old") << name;
    }

    box.ClearMarks();
    auto again = box.Launch();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadFileBytes(box.asar), v2);
    expectWholeInstallation(box);
  }
}
#endif

#ifndef _WIN32
// An updater rewrites the pending archive in place while launches run: no
// launch installs a mix, and every one starts Kavrel. (A writer beside the
// launches needs a thread; the Windows test programs have none.)
TEST(SideBySide, APendingArchiveRewrittenDuringLaunchesIsNeverInstalledMixed) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string good = pattern(4 << 20, 2), other = pattern(4 << 20, 9);
  makePending(box, good);
  box.WritePlan({}, 1, 0);
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    for (int i = 0; !stop; ++i) {
      // In place, piece by piece, as a careless updater does.
      FILE* f = std::fopen((box.next + "/app.asar").c_str(), "r+b");
      if (!f) continue;
      const std::string& text = i % 2 ? other : good;
      for (std::size_t at = 0; at < text.size() && !stop; at += 65536) {
        std::fwrite(text.data() + at, 1, std::min<std::size_t>(65536, text.size() - at), f);
        std::fflush(f);
      }
      std::fclose(f);
    }
  });
  for (int i = 0; i < 12; ++i) {
    auto r = box.Launch();
    EXPECT_EQ(r.status, 0) << "launch " << i << ": " << r.err;
    const std::string installed = ReadFileBytes(box.asar);
    EXPECT_TRUE(installed == good || installed == "archive version 1\n") << "launch " << i;
    EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
  }
  stop = true;
  updater.join();
  expectWholeInstallation(box);
}

// SIGTERM, SIGINT or SIGHUP to a launch goes on to Kavrel; the launch waits
// for it, removes the token and ends normally.
TEST(SideBySide, AStopSignalReachesKavrelAndTheTokenGoes) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Sandbox box;
    box.UseTemp(box.tmp);
    // A Kavrel that would run for minutes unless told to stop.
    box.WritePlan({box.secret}, 1, 0, "until " + (box / "never") + "\n");
    sys::Process launch = box.StartLaunch();
    ASSERT_TRUE(waitFor(box.startedPath));
    ASSERT_EQ(box.FilesIn(box.tmp).size(), 1u);  // the token
    ASSERT_EQ(::kill(static_cast<pid_t>(launch.pid()), sig), 0);
    EXPECT_EQ(launch.Wait().value, 0);
    EXPECT_FALSE(box.Finished());  // ended by the signal, before its record
    EXPECT_TRUE(box.FilesIn(box.tmp).empty());
  }
}

// Started under nohup (SIGHUP ignored), a launch leaves the hang-up alone:
// neither it nor Kavrel ends by it, and Kavrel runs to its own end.
TEST(SideBySide, AHangUpIgnoredAtTheStartStaysIgnored) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string release = box / "release";
  box.WritePlan({box.secret}, 1, 0, "until " + release + "\n");
  struct sigaction ignore = {}, old;
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &old);
  sys::Process launch = box.StartLaunch();  // inherits the ignored SIGHUP
  ::sigaction(SIGHUP, &old, nullptr);
  ASSERT_TRUE(waitFor(box.startedPath));
  ASSERT_EQ(::kill(static_cast<pid_t>(launch.pid()), SIGHUP), 0);
  // Were it passed on, Kavrel would end now, without its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteFileBytes(release, "");
  EXPECT_EQ(launch.Wait().value, 0);
  EXPECT_TRUE(box.Finished());
  EXPECT_TRUE(box.FilesIn(box.tmp).empty());
}
#endif

}  // namespace
}  // namespace e2e
