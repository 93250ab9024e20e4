/*
 * Checks mode text, the regular-file rule and base names on fixed tables, then Stat and SameFile
 * on real entries made in a ScratchDir. The expected values differ by platform, so most tables
 * have #ifdef parts. Stat's modes are compared through ModeText, so a fault in ModeText also shows
 * up in the Stat tests; when both fail, start with the ModeText table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/scratch_dir.h"
#include "sys/file_info.h"
#include "sys/system_error.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf.h"
#else
#include <sys/stat.h>
#endif

#include <iostream>

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

namespace {

// Type letters come first, then nine permission characters, with a single '-' in front when no
// letter applies. Setuid, setgid and sticky add a letter and leave the x in place, unlike the
// output of ls. 0401 has only the owner's r and the others' x, hence "-r-------x". The 0xFFF00000
// case sets the twelve highest bits and expects twelve letters, which pins their whole order at
// once.
TEST(ModeText, LettersInOrderThenPermissions) {
  struct Case {
    std::uint32_t mode;
    const char* want;
  } cases[] = {
      {0, "----------"},
      {0644, "-rw-r--r--"},
      {sys::kModeDir | 0755, "drwxr-xr-x"},
      {sys::kModeDir | 0555, "dr-xr-xr-x"},
      {sys::kModeDevice | sys::kModeCharDevice | 0666, "Dcrw-rw-rw-"},
      {sys::kModeSymlink | 0777, "Lrwxrwxrwx"},
      {sys::kModeSetuid | sys::kModeSetgid | 0755, "ugrwxr-xr-x"},
      {sys::kModeDir | sys::kModeSticky | 0777, "dtrwxrwxrwx"},
      {0xFFF00000u | 0777, "dalTLDpSugctrwxrwxrwx"},
      {0401, "-r-------x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::ModeText(c.mode), c.want) << c.want;
}

// Permissions play no part: mode 0 is regular too. The character-device bit alone does not
// disqualify a mode; the device bit does.
TEST(IsRegular, OnlyFolderLinkDevicePipeAndSocketCount) {
  EXPECT_TRUE(sys::IsRegular(0644));
  EXPECT_TRUE(sys::IsRegular(0));
  for (std::uint32_t kind :
       {sys::kModeAppend, sys::kModeExclusive, sys::kModeTemporary, sys::kModeSetuid,
        sys::kModeSetgid, sys::kModeCharDevice, sys::kModeSticky}) {
    EXPECT_TRUE(sys::IsRegular(kind | 0644)) << sys::ModeText(kind);
  }
  for (std::uint32_t kind : {sys::kModeDir, sys::kModeSymlink, sys::kModeDevice,
                             sys::kModeNamedPipe, sys::kModeSocket}) {
    EXPECT_FALSE(sys::IsRegular(kind | 0644)) << sys::ModeText(kind);
  }
}

// Trailing separators are dropped before the last element is taken, so "a/b/" gives "b". An empty
// path gives "." and one made of separators alone gives "/". On Windows both separators count and
// a drive prefix is not part of the name, so "C:" has nothing left and gives ".".
TEST(BaseName, LastElement) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/b/c.txt", "c.txt"},
      {"a/b/", "b"},
      {"c", "c"},
      {"", "."},
      {"/", "/"},
      {"//", "/"},
#ifdef _WIN32
      {"C:\\x\\asar.key", "asar.key"},
      {"C:\\x\\y\\\\", "y"},
      {"C:", "."},
      {"\\\\?\\C:\\a\\b", "b"},
      {"a/b\\c", "c"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(sys::BaseName(c.in), c.want) << c.in;
}

// The overload that throws, so a folder that cannot be made ends the test here and not in a
// confusing Stat result.
void makeFolder(const std::string& p) { fs::create_directory(p); }
void makeFile(const std::string& p) { WriteFileBytes(p, "x"); }

#ifdef _WIN32
// Gives the entry the read-only attribute; false when the file system keeps
// no such attribute for it (Wine, for folders).
bool setReadOnly(const std::string& p) {
  std::wstring w = sys::Widen(p);
  SetFileAttributesW(w.c_str(), GetFileAttributesW(w.c_str()) | FILE_ATTRIBUTE_READONLY);
  // Read back, because the attribute may not have been kept even though it was set.
  DWORD attrs = GetFileAttributesW(w.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first check a failed read would pass
  // for read-only.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
}
#endif

// What a stat of each kind of entry gives; the names show that the stat
// reports the entry a path leads to.
TEST(Stat, ModeTextOfEachKind) {
  ScratchDir dir;
  struct Case {
    const char* label;
    std::function<std::string()> make;  // the path to stat; "" when not possible here
    std::string name, mode;
  };
  // The make functions hold this by reference and run only in the loop at the end, so it and `dir`
  // must outlive them. They share one folder, so each case needs entry names of its own.
  auto at = [&](const char* n) { return dir / n; };
  // On Windows the expected permissions follow the read-only attribute alone: 0777 or 0555 for a
  // folder, 0666 or 0444 for a file.
  std::vector<Case> cases = {
#ifdef _WIN32
      {"folder",
       [&] {
         makeFolder(at("dir"));
         return at("dir");
       },
       "dir", "drwxrwxrwx"},
      {"read-only folder",
       [&] {
         makeFolder(at("ro"));
         return setReadOnly(at("ro")) ? at("ro") : std::string();
       },
       "ro", "dr-xr-xr-x"},
      {"file",
       [&] {
         makeFile(at("f.txt"));
         return at("f.txt");
       },
       "f.txt", "-rw-rw-rw-"},
      {"read-only file",
       [&] {
         makeFile(at("ro.txt"));
         return setReadOnly(at("ro.txt")) ? at("ro.txt") : std::string();
       },
       "ro.txt", "-r--r--r--"},
      {"null device", [] { return std::string("NUL"); }, "NUL", "Dcrw-rw-rw-"},
      {"folder with a trailing separator",
       [&] {
         makeFolder(at("asar.key"));
         // The name must come back without the separator.
         return at("asar.key") + "\\";
       },
       "asar.key", "drwxrwxrwx"},
#else
      {"folder",
       [&] {
         makeFolder(at("dir"));
         // Set after creation, where the umask has no say.
         fs::permissions(at("dir"), fs::perms(0755));
         return at("dir");
       },
       "dir", "drwxr-xr-x"},
      {"read-only folder",
       [&] {
         makeFolder(at("ro"));
         fs::permissions(at("ro"), fs::perms(0555));
         return at("ro");
       },
       "ro", "dr-xr-xr-x"},
      {"file",
       [&] {
         makeFile(at("f.txt"));
         fs::permissions(at("f.txt"), fs::perms(0644));
         return at("f.txt");
       },
       "f.txt", "-rw-r--r--"},
      {"read-only file",
       [&] {
         makeFile(at("ro.txt"));
         fs::permissions(at("ro.txt"), fs::perms(0444));
         return at("ro.txt");
       },
       "ro.txt", "-r--r--r--"},
      {"null device", [] { return std::string("/dev/null"); }, "null", "Dcrw-rw-rw-"},
      {"setuid, setgid",
       [&] {
         // 06755 is setuid (04000) and setgid (02000) over 0755, hence "ug" before "rwxr-xr-x".
         makeFile(at("su"));
         ::chmod(at("su").c_str(), 06755);
         return at("su");
       },
       "su", "ugrwxr-xr-x"},
      {"sticky folder",
       [&] {
         makeFolder(at("st"));
         ::chmod(at("st").c_str(), 01777);
         return at("st");
       },
       "st", "dtrwxrwxrwx"},
      {"named pipe",
       [&] {
         ::mkfifo(at("fifo").c_str(), 0640);
         // With no writer, opening the pipe to read would wait; a stat needs no open.
         return at("fifo");
       },
       "fifo", "prw-r-----"},
      {"link to a folder, followed",
       [&] {
         makeFolder(at("target"));
         fs::permissions(at("target"), fs::perms(0700));
         // A relative target is resolved from the link's own folder, not the current one. Stat has
         // to pass through link2 and link, and must report the name "target" and its mode 0700.
         fs::create_symlink("target", at("link"));
         fs::create_symlink(at("link"), at("link2"));
         return at("link2");
       },
       "target", "drwx------"},
#endif
  };
  for (const auto& c : cases) {
    std::string path = c.make();
    if (path.empty()) {
      // A note and not GTEST_SKIP, which would leave the test and drop the remaining cases.
      std::cout << "[  NOTE    ] " << c.label << ": not possible on this file system\n";
      continue;
    }
    auto [info, err] = sys::Stat(path);
    ASSERT_FALSE(err) << c.label << ": " << err.message();
    EXPECT_EQ(info.name, c.name) << c.label;
    EXPECT_EQ(sys::ModeText(info.mode), c.mode) << c.label;
  }
}

#ifdef _WIN32
TEST(Stat, FollowsSymbolicLink) {
  ScratchDir dir;
  WriteFileBytes(dir / "target.txt", "x");
  std::error_code ec;
  // Windows may refuse links to an ordinary user, so the error is taken as a value and skips the
  // test. Being a test of its own, it takes no other checks with it.
  fs::create_symlink(dir / "target.txt", dir / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto [info, err] = sys::Stat(dir / "link");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.name, "target.txt");
  EXPECT_EQ(sys::ModeText(info.mode), "-rw-rw-rw-");
}
#endif

TEST(Stat, FailuresKeepTheSystemCode) {
  ScratchDir dir;
  WriteFileBytes(dir / "file", "x");
  struct Case {
    std::string path;
    // True also for a path that goes through a regular file: the system says "Not a directory"
    // there, yet nothing exists at that path.
    bool notExist;
    const char* text;  // POSIX
  } cases[] = {
      {dir / "absent", true, "No such file or directory"},
      {dir / "no-such-folder" + std::string(1, '/') + "x", true, "No such file or directory"},
#ifndef _WIN32
      {dir / "file" + std::string("/x"), true, "Not a directory"},
#endif
  };
  for (const auto& c : cases) {
    auto [info, err] = sys::Stat(c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(sys::IsNotExist(err), c.notExist) << err.message();
#ifdef _WIN32
    // rfind from position 0 can match only at the start, so this is a prefix test; the system's
    // wording after it is left open.
    EXPECT_EQ(err.message().rfind("GetFileAttributesEx " + c.path + ": ", 0), 0u) << err.message();
#else
    EXPECT_EQ(err.message(), "stat " + c.path + ": " + c.text);
#endif
  }
}

// Different spellings and hard links lead to one identity, while equal contents do not. False does
// not prove that there are two files, since a path that cannot be identified matches nothing, not
// even itself.
TEST(SameFile, ByIdentityNotByText) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  WriteFileBytes(dir / "sub" + std::string(1, fs::path::preferred_separator) + "a.txt", "same");
  WriteFileBytes(dir / "b.txt", "same");
  std::string a = dir / "sub/a.txt";
  std::string dotted = dir.path() + "/sub/./a.txt";
  std::error_code ec;
  // Gives the file a second name with no link to follow, so only the identity can show that both
  // are one file.
  fs::create_hard_link(a, dir / "hard", ec);
  ASSERT_FALSE(ec) << ec.message();
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {
      {a, a, true},
      {a, dotted, true},
      {a, dir / "hard", true},
      {dir / "sub", dir.path() + "/sub/.", true},  // folders have an identity too
      {a, dir / "b.txt", false},                   // equal contents, other file
      {a, dir / "absent", false},
      {dir / "absent", dir / "absent", false},  // unreadable identity: never the same
#ifdef _WIN32
      {a, dir / "SUB/A.TXT", true},
#else
      {a, dir / "sub/../sub/a.txt", true},
#endif
  };
#ifndef _WIN32
  // Outside the table because it is made on POSIX only; SameFile must compare the link's target,
  // not the link itself.
  fs::create_symlink(a, dir / "link");
  EXPECT_TRUE(sys::SameFile(a, dir / "link"));
#endif
  for (const auto& c : cases) EXPECT_EQ(sys::SameFile(c.x, c.y), c.same) << c.x << " vs " << c.y;
}

}  // namespace
