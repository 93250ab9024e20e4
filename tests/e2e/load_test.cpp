// Load and endurance: many protected-file runs against one launch, and many
// launches back to back. These check outcomes (every payload exact, nothing
// left behind), never timings.
#include <gtest/gtest.h>

#include <string>

#include "e2e/sandbox.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include "sys/utf.h"
#else
#include <filesystem>
#endif

namespace {

using e2e::Sandbox;

#if defined(_WIN32) && !defined(_WIN64)
// Where a machine cannot run 32-bit code, every process of the 32-bit build
// starts through Wine under qemu-user, about half a second each: fewer.
constexpr int kRounds = 3;
constexpr int kLaunches = 30;
#else
constexpr int kRounds = 10;
constexpr int kLaunches = 100;
#endif
constexpr int kAtOnce = 20;

// A payload of 1 MiB holding every byte value, NUL and CR LF included.
std::string binaryPayload() {
  std::string p(1 << 20, '\0');
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return p;
}

// Is a process running the program file at `path`?
bool programRunning(const std::string& path) {
#ifdef _WIN32
  const std::wstring want = sys::Widen(path);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap, &entry); ok && !found; ok = Process32NextW(snap, &entry)) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!h) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD n = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(h, 0, image, &n)) {
      found = CompareStringOrdinal(image, static_cast<int>(n), want.c_str(),
                                   static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
    }
    CloseHandle(h);
  }
  CloseHandle(snap);
  return found;
#else
  namespace fs = std::filesystem;
  const fs::path want = fs::canonical(path);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code linkErr;
    fs::path exe = fs::read_symlink(entry.path() / "exe", linkErr);
    if (!linkErr && exe == want) return true;
  }
  return false;
#endif
}

TEST(Load, ProtectedFileRunsTwentyAtATimeAllGetTheExactPayload) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string payload = binaryPayload();
  const std::string sealed = box / "big.sealed";
  e2e::SealBytes(payload, sealed);
  const std::string sealedBefore = testing_support::ReadFileBytes(sealed);
  testing_support::WriteFileBytes(box / "expected.bin", payload);
  box.WritePlan({sealed}, kAtOnce, 0,
                "rounds " + std::to_string(kRounds) + "\nexpect " + (box / "expected.bin") + "\n");

  testing_support::RunResult r = box.Launch();
  EXPECT_EQ(r.status, 0) << r.err;
  nlohmann::json rec = box.Record();
  ASSERT_EQ(rec["runs"].size(), static_cast<std::size_t>(kAtOnce * kRounds));
  int exact = 0;
  std::string others;  // the runs that were not exact, as the failure's reason
  for (const auto& run : rec["runs"]) {
    if (run["status"] == 0 && run["matches"] == true && run["stderrHex"] == "") {
      ++exact;
    } else {
      others += run.dump() + "\n";
    }
  }
  EXPECT_EQ(exact, kAtOnce * kRounds) << others;
  EXPECT_EQ(rec["tokenUnchanged"], true);
  EXPECT_EQ(testing_support::ReadFileBytes(sealed), sealedBefore);
  EXPECT_TRUE(box.FilesIn(box.tmp).empty());
}

TEST(Load, LaunchesBackToBackLeaveNothingBehind) {
  Sandbox box;
  box.UseTemp(box.tmp);
  int zero = 0, finished = 0;
  for (int i = 0; i < kLaunches; ++i) {
    box.ClearMarks();
    // Kavrel exits at once, every third time with a failure status.
    box.WritePlan({}, 1, i % 3 == 2 ? 3 : 0);
    testing_support::RunResult r = box.Launch();
    if (r.status == 0 && r.err.empty() && r.out.empty()) ++zero;
    if (box.Finished()) ++finished;
  }
  EXPECT_EQ(zero, kLaunches);
  EXPECT_EQ(finished, kLaunches);
  EXPECT_TRUE(box.FilesIn(box.tmp).empty());
  EXPECT_FALSE(programRunning(box.bin));
}

}  // namespace
