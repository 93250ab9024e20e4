/*
 * Runs client::CopyFile on real files in a fresh scratch folder and checks the error text, what
 * the destination holds and, on Linux, which files were closed and in what order. Most tests walk
 * a table of cases; rows and constants vary by platform where the system's wording or path rules
 * do. The Linux tests arm a FaultPlan around the CopyFile call alone: files are prepared before it
 * and inspected after it, so the helpers' own reads and writes meet no faults and leave no trace
 * in the plan.
 */
#include <gtest/gtest.h>

// Before copy_file.h, which drops <windows.h>'s CopyFile macro.
#ifdef _WIN32
#include <windows.h>

#include "sys/utf.h"
#endif

#include <filesystem>
#include <functional>

#include "copy_file.h"
#include "support/scratch_dir.h"
#include "sys/file_info.h"
#include "sys/system_error.h"

#ifdef __linux__
#include <unistd.h>

#include "fault_injection.h"
#endif

namespace fs = std::filesystem;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

namespace {

#ifdef _WIN32
const char* const kNullDevice = "NUL";
const char* const kNullName = "NUL";
const char* const kFolderMode = "drwxrwxrwx";
#else
const char* const kNullDevice = "/dev/null";
// Messages give the last part of the path and not the whole, so the name is kept apart from the
// path that is opened.
const char* const kNullName = "null";
const char* const kFolderMode = "drwxr-xr-x";  // set explicitly below
#endif

// Bytes that differ at every offset of a few copy buffers.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 251 term keeps the bytes from repeating every 256, which i * 7 alone would do. Byte 0
  // is 0 and byte 32768 is 130, so a copy that repeats, drops or swaps a buffer of that size
  // changes the result.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

void makeFolder(const std::string& p) {
  fs::create_directories(p);
#ifndef _WIN32
  // The mode given at creation is cut by the umask of whoever runs the tests, and the refusal
  // messages quote the mode.
  fs::permissions(p, fs::perms(0755));
#endif
}

TEST(CopyFile, CopiesExactlyTheSourceBytes) {
  // Sizes are chosen around a 32768-byte buffer: none, less than one, exactly two, and three with
  // 123 bytes over. The 100000-byte destination would keep a tail of old bytes if the copy did not
  // truncate it.
  struct Case {
    const char* label;
    std::string src;
    bool dstExists;
    std::string dstBefore;
  } cases[] = {
      {"absent destination", "manifest bytes", false, ""},
      {"empty source", "", true, "old contents"},
      {"longer destination is cut to the source's length", "short", true, pattern(100000)},
      {"several buffers and a partial one", pattern(3 * 32768 + 123), true, "x"},
      {"whole buffers", pattern(2 * 32768), false, ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    WriteFileBytes(dir / "src", c.src);
    if (c.dstExists) WriteFileBytes(dir / "dst", c.dstBefore);
    sys::Error err = client::CopyFile(dir / "src", dir / "dst");
    ASSERT_FALSE(err) << c.label << ": " << err.message();
    EXPECT_EQ(ReadFileBytes(dir / "dst"), c.src) << c.label;
    // Catches a copy that opens or truncates the wrong side.
    EXPECT_EQ(ReadFileBytes(dir / "src"), c.src) << c.label;
  }
}

// Two path texts that lead to one file: nothing is opened for writing, so
// the file keeps its contents (a copy onto itself would truncate it).
TEST(CopyFile, SameFileIsLeftAlone) {
  ScratchDir dir;
  makeFolder(dir / "k");
  std::string file = dir / "k/asar.key";
  WriteFileBytes(file, "vouched manifest");
  // A hard link has a different name and nothing to resolve, so comparing path texts, even
  // canonical ones, would miss it. Only the file's identity shows that both are the same.
  fs::create_hard_link(file, dir / "hard");
  std::vector<std::pair<std::string, std::string>> pairs = {
      {file, file},
      {file, dir.path() + "/k/./asar.key"},
      {dir.path() + "/./k/asar.key", file},
      {file, dir / "hard"},
#ifdef _WIN32
      {file, dir / "K/ASAR.KEY"},
#else
      {file, dir / "link"},
#endif
  };
#ifndef _WIN32
  // Made after the table, which holds only path texts; the link has to exist only once the loop
  // below runs.
  fs::create_symlink(file, dir / "link");
#endif
  for (const auto& [src, dst] : pairs) {
    sys::Error err = client::CopyFile(src, dst);
    EXPECT_FALSE(err) << src << " -> " << dst << ": " << err.message();
    EXPECT_EQ(ReadFileBytes(file), "vouched manifest") << src << " -> " << dst;
  }
}

TEST(CopyFile, RefusesAndFailsWithoutTouchingTheDestination) {
  struct Case {
    const char* label;
    std::function<void(const ScratchDir&)> setup;
    // The destination differs by row: those that test the source aim at "dst", prepared by `keep`,
    // while those that test the destination name a folder, a device or a missing folder.
    std::string src, dst;  // relative to the scratch folder unless absolute
    std::string want;      // exact text, or a prefix when `prefixOnly`
    bool prefixOnly;
    bool notExist;  // the failure means "does not exist"
  };
  // Known contents that an early open for writing would wipe out, even when the copy then fails
  // with the right message.
  auto keep = [](const ScratchDir& d) { WriteFileBytes(d / "dst", "keep"); };
  std::vector<Case> cases = {
      {"source absent", keep, "absent", "dst",
#ifdef _WIN32
       "GetFileAttributesEx {}absent: ", true,
#else
       "stat {}absent: No such file or directory", false,
#endif
       true},
      {"source is a folder",
       [&](const ScratchDir& d) {
         keep(d);
         makeFolder(d / "asar.key");
       },
       "asar.key", "dst",
       std::string("CopyFile: non-regular source file asar.key (\"") + kFolderMode + "\")", false,
       false},
      {"source is the null device", keep, kNullDevice, "dst",
       std::string("CopyFile: non-regular source file ") + kNullName + " (\"Dcrw-rw-rw-\")", false,
       false},
      {"destination is a folder",
       [](const ScratchDir& d) {
         WriteFileBytes(d / "src", "data");
         makeFolder(d / "app.asar");
       },
       "src", "app.asar",
       std::string("CopyFile: non-regular destination file app.asar (\"") + kFolderMode + "\")",
       false, false},
      {"destination is the null device",
       [](const ScratchDir& d) { WriteFileBytes(d / "src", "data"); }, "src", kNullDevice,
       std::string("CopyFile: non-regular destination file ") + kNullName + " (\"Dcrw-rw-rw-\")",
       false, false},
      {"destination folder missing", [](const ScratchDir& d) { WriteFileBytes(d / "src", "data"); },
       "src", "missing/dst",
#ifdef _WIN32
       "open {}missing\\dst: ", true,
#else
       "open {}missing/dst: No such file or directory", false,
#endif
       true},
#ifndef _WIN32
      {"source is a link to a folder",
       [&](const ScratchDir& d) {
         keep(d);
         makeFolder(d / "real");
         // The expected message names "real" and not "asar.key", so the link has to be followed
         // and the file it leads to reported.
         fs::create_symlink(d / "real", d / "asar.key");
       },
       "asar.key", "dst", "CopyFile: non-regular source file real (\"drwxr-xr-x\")", false, false},
#endif
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.setup(dir);
    std::string prefix = dir.path() + std::string(1, fs::path::preferred_separator);
    auto resolve = [&](const std::string& p) {
      // "NUL" is a device name but not an absolute path, so without the second test it would be
      // joined to the scratch folder.
      return fs::path(p).is_absolute() || p == "NUL" ? p : dir / p;
    };
    std::string want = c.want;
    // The prefix ends in the platform's separator, so "{}absent" becomes the scratch folder, a
    // separator and "absent", as the system error spells it.
    if (auto pos = want.find("{}"); pos != std::string::npos) want.replace(pos, 2, prefix);
    sys::Error err = client::CopyFile(resolve(c.src), resolve(c.dst));
    ASSERT_TRUE(err) << c.label;
    if (c.prefixOnly) {
      EXPECT_EQ(err.message().rfind(want, 0), 0u) << c.label << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), want) << c.label;
    }
    // The text alone is not enough: callers can ask whether a file was missing, so that answer has
    // to survive the wrapping of the error.
    EXPECT_EQ(sys::IsNotExist(err), c.notExist) << c.label;
    if (testing_support::FileExists(dir / "dst")) {
      EXPECT_EQ(ReadFileBytes(dir / "dst"), "keep") << c.label;
    }
    // A missing parent folder is an error and is not created on the way.
    EXPECT_FALSE(testing_support::FileExists(dir / "missing")) << c.label;
  }
}

#ifdef _WIN32
// A destination held open without write sharing cannot be created over,
// whoever runs the test.
TEST(CopyFile, LockedDestinationKeepsItsContents) {
  ScratchDir dir;
  WriteFileBytes(dir / "src", "new");
  WriteFileBytes(dir / "dst", "old contents");
  HANDLE h = CreateFileW(sys::Widen(dir / "dst").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  sys::Error err = client::CopyFile(dir / "src", dir / "dst");
  // Closed before the first ASSERT, which leaves the test at once on failure and would otherwise
  // keep the file locked during cleanup.
  CloseHandle(h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.systemCode(), ERROR_SHARING_VIOLATION) << err.message();
  EXPECT_EQ(err.message().rfind("open " + (dir / "dst") + ": ", 0), 0u) << err.message();
  EXPECT_EQ(ReadFileBytes(dir / "dst"), "old contents");
}
#endif

#ifdef __linux__
using testing_support::ArmedFaults;
using testing_support::FaultPlan;

// Which of the two files were closed, in order, as "src" and "dst".
std::vector<std::string> closedOf(const FaultPlan& plan, const std::string& src,
                                  const std::string& dst) {
  // The plan records each descriptor closed while armed, so unrelated ones are filtered out. A
  // file left open shows as a missing entry.
  std::vector<std::string> out;
  for (const auto& p : plan.closed) {
    if (p == src) out.push_back("src");
    if (p == dst) out.push_back("dst");
  }
  return out;
}

TEST(CopyFile, FlushAndCloseFailuresFollowTheFirstFailure) {
  const std::string data = pattern(3 * 32768 + 5);
  struct Case {
    const char* label;
    // Counts the writes that succeed first: -1 turns write failures off, 0 fails the first write,
    // 1 lets one buffer through. That is why the row with 1 expects exactly 32768 bytes, and it
    // ties the table to the copy's buffer size.
    int failWriteAfter;
    bool failSync, failClose;
    const char* wantOp;  // the failure reported: "write", "sync" or "close"
    const char* wantText;
    std::size_t dstBytes;  // what the destination holds afterwards
  } cases[] = {
      {"flush fails after a complete copy", -1, true, false, "sync", "Input/output error",
       data.size()},
      {"close fails after a complete copy", -1, false, true, "close", "Input/output error",
       data.size()},
      {"flush and close fail: the flush is reported", -1, true, true, "sync", "Input/output error",
       data.size()},
      {"write fails, then close: the write is reported", 1, false, true, "write",
       "No space left on device", 32768},
      {"write fails: no flush, and the close failure is dropped", 0, true, true, "write",
       "No space left on device", 0},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    WriteFileBytes(dir / "src", data);
    WriteFileBytes(dir / "dst", "older and different contents");
    // Faults are matched against the path the kernel reports for a descriptor, with links
    // resolved. CopyFile still gets the unresolved path, and that is the one its message must
    // show.
    std::string base = fs::canonical(dir.path()).string();
    const std::string src = base + "/src", dst = base + "/dst";
    FaultPlan plan;
    plan.writeFails = dst;
    plan.failWriteAfter = c.failWriteAfter;
    if (c.failSync) plan.syncFails = dst;
    if (c.failClose) plan.closeFails = {dst};
    sys::Error err;
    {
      ArmedFaults armed(plan);
      err = client::CopyFile(dir / "src", dir / "dst");
    }
    ASSERT_TRUE(err) << c.label;
    EXPECT_EQ(err.message(), std::string(c.wantOp) + " " + (dir / "dst") + ": " + c.wantText)
        << c.label;
    // Closes that are made to fail are recorded too, so this order is the same in each row:
    // destination first, then source, whichever step failed.
    EXPECT_EQ(closedOf(plan, src, dst), (std::vector<std::string>{"dst", "src"})) << c.label;
    EXPECT_EQ(ReadFileBytes(dir / "dst"), data.substr(0, c.dstBytes)) << c.label;
  }
}

TEST(CopyFile, ReadFailureIsReturnedAndBothFilesClosed) {
  // Reading this process's memory file from offset 0 fails with EIO.
  ScratchDir dir;
  const std::string dst = fs::canonical(dir.path()).string() + "/dst";
  // The kernel resolves /proc/self to the process's number, so the closed path has this form while
  // the error keeps the text passed in.
  const std::string src = "/proc/" + std::to_string(::getpid()) + "/mem";
  // Left with its defaults it makes nothing fail and only records closes; the read error is a real
  // one.
  FaultPlan plan;
  sys::Error err;
  {
    ArmedFaults armed(plan);
    err = client::CopyFile("/proc/self/mem", dir / "dst");
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read /proc/self/mem: Input/output error");
  EXPECT_EQ(closedOf(plan, src, dst), (std::vector<std::string>{"dst", "src"}));
  EXPECT_EQ(ReadFileBytes(dir / "dst"), "");
}

// A pipe put in the source's place after it was looked at, just before it
// is opened: refused without waiting for a writer, the destination untouched.
TEST(CopyFile, SourceSwappedForAPipeAtItsOpenIsRefused) {
  ScratchDir dir;
  WriteFileBytes(dir / "src", "data");
  WriteFileBytes(dir / "dst", "old");
  testing_support::FaultPlan plan;
  // Compared with the text given to open, not with a resolved path, so it must be spelled just as
  // in the call below.
  plan.fifoAtOpen = dir / "src";
  sys::Error err;
  {
    ArmedFaults armed(plan);
    err = client::CopyFile(dir / "src", dir / "dst");
  }
  // Proves that the pipe really was put in place, so the refusal below is about the pipe.
  EXPECT_EQ(plan.swaps, 1);
  EXPECT_EQ(err.message(), "open " + (dir / "src") + ": not a regular file");
  EXPECT_EQ(ReadFileBytes(dir / "dst"), "old");
}
#endif

}  // namespace
