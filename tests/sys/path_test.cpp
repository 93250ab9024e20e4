// Both rule sets run on every platform, so the Windows table is checked
// natively too; CleanPath and JoinPath must pick the platform's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch_dir.h"
#include "sys/file.h"
#include "sys/path.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf.h"
#endif

namespace {

// One input path with its expected result under each rule set. The label becomes the last part of
// the test's name, so it must be unique in the table and hold only letters, digits and
// underscores.
struct CleanCase {
  const char* label;
  std::string path;
  std::string posix;
  std::string windows;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. It must stay in
// the namespace of CleanCase, or failures show the struct as raw bytes.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.path; }

class CleanPathTable : public ::testing::TestWithParam<CleanCase> {};

// Each case goes through both cleaners and is then cleaned again. With "a/../../b" the first ".."
// cancels "a" and the second has nothing left to cancel, so "../b" remains, and another pass must
// leave it alone.
TEST_P(CleanPathTable, CleansOnceAndForAll) {
  const CleanCase& c = GetParam();
  std::string posix = sys::CleanPosixPath(c.path);
  std::string windows = sys::CleanWindowsPath(c.path);
  // EXPECT instead of ASSERT lets a wrong POSIX result and a wrong Windows result show up in the
  // same run.
  EXPECT_EQ(posix, c.posix);
  EXPECT_EQ(windows, c.windows);
  // A cleaned path is a fixed point: cleaning it again changes nothing.
  EXPECT_EQ(sys::CleanPosixPath(posix), posix);
  // The second pass matters most where cleaning could change what a path means. If "./C:a" lost
  // its dot it would become "C:a", which the next pass would read as relative to drive C:, so the
  // table wants ".\C:a".
  EXPECT_EQ(sys::CleanWindowsPath(windows), windows);
#ifdef _WIN32
  EXPECT_EQ(sys::CleanPath(c.path), windows);
#else
  EXPECT_EQ(sys::CleanPath(c.path), posix);
#endif
}

// The two columns differ because a drive or share is a root under the Windows rules and an
// ordinary name under the POSIX ones. For "C:a/../../b" Windows keeps "C:", cancels "a" and
// retains the second "..", giving "C:..\b"; POSIX cancels the whole element "C:a" and gives
// "../b". With a separator after the drive the path is rooted, so the surplus ".." in
// "C:\a\..\..\b" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanPathTable,
    ::testing::Values(
        CleanCase{"empty", "", "", ""}, CleanCase{"dot", ".", ".", "."},
        CleanCase{"relative", "a/./b//c/", "a/b/c", "a\\b\\c"},
        CleanCase{"relative_backslashes", "a\\.\\b\\\\c\\", "a\\.\\b\\\\c\\", "a\\b\\c"},
        CleanCase{"dotdot_eats_previous", "a/b/../c", "a/c", "a\\c"},
        CleanCase{"dotdot_leading_kept", "a/../../b", "../b", "..\\b"},
        CleanCase{"rooted_dotdot_stays_at_root", "/a/../../b", "/b", "\\b"},
        CleanCase{"rooted_only_separators", "//", "/", "\\\\"},
        // Drive letters.
        CleanCase{"drive_absolute", "C:/x/./y/", "C:/x/y", "C:\\x\\y"},
        CleanCase{"drive_root_dotdot", "C:\\a\\..\\..\\b", "C:\\a\\..\\..\\b", "C:\\b"},
        CleanCase{"drive_root", "C:\\", "C:\\", "C:\\"},
        CleanCase{"drive_root_only_dotdot", "C:/..", ".", "C:\\"},
        CleanCase{"drive_relative", "C:a/b/..", "C:a", "C:a"},
        CleanCase{"drive_relative_keeps_the_drive", "C:a/../../b", "../b", "C:..\\b"},
        CleanCase{"drive_alone", "C:", "C:", "C:"},
        CleanCase{"element_like_a_drive_stays_relative", "./C:a", "C:a", ".\\C:a"},
        CleanCase{"drive_relative_dot", "C:.", "C:.", "C:"},
        // UNC: server and share are the root.
        CleanCase{"unc_kept", "\\\\server\\share\\keys", "\\\\server\\share\\keys",
                  "\\\\server\\share\\keys"},
        CleanCase{"unc_dotdot_stops_at_share", "\\\\server\\share\\a\\..\\..\\..\\x",
                  "\\\\server\\share\\a\\..\\..\\..\\x", "\\\\server\\share\\x"},
        CleanCase{"unc_slashes", "//server/share/a/../b", "/server/share/b",
                  "\\\\server\\share\\b"},
        CleanCase{"unc_repeated_separators", "\\\\server\\\\share\\\\x", "\\\\server\\\\share\\\\x",
                  "\\\\server\\share\\x"},
        CleanCase{"unc_share_root", "\\\\server\\share\\", "\\\\server\\share\\",
                  "\\\\server\\share\\"},
        CleanCase{"unc_share_root_dotdot", "\\\\server\\share\\..", "\\\\server\\share\\..",
                  "\\\\server\\share\\"},
        CleanCase{"unc_no_trailing_separator", "\\\\server\\share", "\\\\server\\share",
                  "\\\\server\\share"},
        CleanCase{"unc_server_only", "\\\\server", "\\\\server", "\\\\server"},
        // \\?\ is handed to the system as it is.
        CleanCase{"verbatim_kept", "\\\\?\\C:\\keys", "\\\\?\\C:\\keys", "\\\\?\\C:\\keys"},
        CleanCase{"verbatim_not_normalised", "\\\\?\\C:\\a\\..\\.\\b/c\\",
                  "\\\\?\\C:\\a\\..\\.\\b/c\\", "\\\\?\\C:\\a\\..\\.\\b/c\\"},
        CleanCase{"verbatim_unc", "\\\\?\\UNC\\server\\share\\a\\..",
                  "\\\\?\\UNC\\server\\share\\a\\..", "\\\\?\\UNC\\server\\share\\a\\.."},
        CleanCase{"verbatim_needs_backslashes", "\\\\?/C:/a/../b", "\\\\?/C:/b", "\\\\?\\C:\\b"},
        // \\.\ device paths: prefix and device are the root.
        CleanCase{"device_dotdot_stops_at_device", "\\\\.\\C:\\a\\..\\..\\b",
                  "\\\\.\\C:\\a\\..\\..\\b", "\\\\.\\C:\\b"},
        CleanCase{"device_pipe", "\\\\.\\pipe\\name", "\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
        CleanCase{"device_slashes", "//./C:/a/./b", "/C:/a/b", "\\\\.\\C:\\a\\b"},
        CleanCase{"device_volume", "\\\\.\\C:", "\\\\.\\C:", "\\\\.\\C:"},
        CleanCase{"device_prefix_only", "\\\\.", "\\\\.", "\\\\."},
        CleanCase{"device_unc_dotdot_stops_at_share", "\\\\.\\unc\\server\\share\\..\\..",
                  "\\\\.\\unc\\server\\share\\..\\..", "\\\\.\\unc\\server\\share\\"},
        CleanCase{"dot_server_is_unc", "\\\\.server\\share\\..", "\\\\.server\\share\\..",
                  "\\\\.server\\share\\"}),
    [](const auto& tc) { return std::string(tc.param.label); });

struct JoinCase {
  const char* label;
  // These views do not own their text. The table fills them from string literals, which live as
  // long as the program; a view of a temporary string would dangle before the test ran.
  std::vector<std::string_view> elements;
  std::string posix;
  std::string windows;
};

// The brackets make empty elements visible: {"", "keys"} prints as [][keys].
void PrintTo(const JoinCase& c, std::ostream* os) {
  for (auto e : c.elements) *os << '[' << e << ']';
}

class JoinPathTable : public ::testing::TestWithParam<JoinCase> {};

// Joining is expected to clean as well, so the result is compared with the table and then put
// through the matching cleaner, which must not alter it.
TEST_P(JoinPathTable, JoinsAndCleans) {
  const JoinCase& c = GetParam();
  std::string posix = sys::JoinPosixPath(c.elements);
  std::string windows = sys::JoinWindowsPath(c.elements);
  EXPECT_EQ(posix, c.posix);
  EXPECT_EQ(windows, c.windows);
  EXPECT_EQ(sys::CleanPosixPath(posix), posix);
  EXPECT_EQ(sys::CleanWindowsPath(windows), windows);
}

// In {"a", "../.."} the first ".." cancels "a" and the second is kept, giving "..". Empty elements
// are skipped before any separator is added, so two of them give "" and not ".". For {"/",
// "/server", "share"} a plain concatenation would start with two separators, which Windows reads
// as a server and share, hence the single leading one. A verbatim base acts as a floor: "../../x"
// joined to "\\?\Z:\keys" loses both ".." and ends as "\\?\Z:\keys\x", while POSIX sees the base
// as one name, cancels it and gives "../x".
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPathTable,
    ::testing::Values(
        JoinCase{"two", {"keys", "asar.key"}, "keys/asar.key", "keys\\asar.key"},
        JoinCase{"empty_ignored", {"", "keys", "asar.key"}, "keys/asar.key", "keys\\asar.key"},
        JoinCase{"all_empty", {"", ""}, "", ""},
        JoinCase{"repeated_separators", {"a//", "/b"}, "a/b", "a\\b"},
        JoinCase{"dot_removed", {"./a/.", "b"}, "a/b", "a\\b"},
        JoinCase{"dotdot_eats_previous", {"/a/b/../c", "d"}, "/a/c/d", "\\a\\c\\d"},
        JoinCase{"dotdot_leading_kept", {"..", "a"}, "../a", "..\\a"},
        JoinCase{"dotdot_at_root", {"/..", "a"}, "/a", "\\a"},
        JoinCase{"dotdot_past_start", {"a", "../.."}, "..", ".."},
        JoinCase{"only_dot", {".", "."}, ".", "."},
        JoinCase{"rooted", {"/tmp", "x"}, "/tmp/x", "\\tmp\\x"},
        JoinCase{"root_and_name_make_no_unc",
                 {"/", "/server", "share"},
                 "/server/share",
                 "\\server\\share"},
        // Drive letters: joining always puts a separator after the drive.
        JoinCase{"drive_folder",
                 {"C:\\keys\\", "asar.key"},
                 "C:\\keys\\/asar.key",
                 "C:\\keys\\asar.key"},
        JoinCase{"drive_slashes",
                 {"C:/Users/x/Temp", "MTc="},
                 "C:/Users/x/Temp/MTc=",
                 "C:\\Users\\x\\Temp\\MTc="},
        JoinCase{"drive_alone", {"C:", "a"}, "C:/a", "C:\\a"},
        JoinCase{"drive_dotdot", {"C:\\a", "..\\..\\b"}, "C:\\a/..\\..\\b", "C:\\b"},
        // The key set beside a client started from a share stays on the share.
        JoinCase{"unc_keyset",
                 {"\\\\server\\share\\Kavrel", "kavrel-client.keyset.json"},
                 "\\\\server\\share\\Kavrel/kavrel-client.keyset.json",
                 "\\\\server\\share\\Kavrel\\kavrel-client.keyset.json"},
        JoinCase{"unc_dotdot_stops_at_share",
                 {"//server/share", "../../x"},
                 "/x",
                 "\\\\server\\share\\x"},
        // A \\?\ base is kept; what is joined to it gets one '\' and stays in it.
        JoinCase{"verbatim_keyset",
                 {"\\\\?\\Z:\\Kavrel", "kavrel-client.keyset.json"},
                 "\\\\?\\Z:\\Kavrel/kavrel-client.keyset.json",
                 "\\\\?\\Z:\\Kavrel\\kavrel-client.keyset.json"},
        JoinCase{"verbatim_trailing_separator",
                 {"\\\\?\\Z:\\keys\\", "asar.key"},
                 "\\\\?\\Z:\\keys\\/asar.key",
                 "\\\\?\\Z:\\keys\\asar.key"},
        JoinCase{"verbatim_volume", {"\\\\?\\Z:", "x"}, "\\\\?\\Z:/x", "\\\\?\\Z:\\x"},
        JoinCase{"verbatim_base_untouched_part_cleaned",
                 {"\\\\?\\Z:\\a\\..\\b", "./c//d/../e", "f"},
                 "\\\\?\\Z:\\a\\..\\b/c/e/f",
                 "\\\\?\\Z:\\a\\..\\b\\c\\e\\f"},
        JoinCase{"verbatim_dotdot_stops_at_base",
                 {"\\\\?\\Z:\\keys", "../../x"},
                 "../x",
                 "\\\\?\\Z:\\keys\\x"},
        JoinCase{"verbatim_nothing_to_add", {"\\\\?\\Z:\\keys", "./.."}, ".", "\\\\?\\Z:\\keys"},
        JoinCase{"verbatim_unc",
                 {"\\\\?\\UNC\\server\\share", "x"},
                 "\\\\?\\UNC\\server\\share/x",
                 "\\\\?\\UNC\\server\\share\\x"}),
    [](const auto& tc) { return std::string(tc.param.label); });

// JoinPath's result names the file the system finds, by the platform's
// rules: '\\' separates folders on Windows and is part of a name on POSIX.
TEST(JoinPath, NamesTheFileTheSystemOpens) {
  // The fixture is made through std::filesystem, not through JoinPath.
  testing_support::ScratchDir dir;
  // Keeping the root as a filesystem path lets the fixture build names without the code under
  // test, so a joining mistake cannot hide by appearing on both sides.
  const std::filesystem::path root(dir.path());
  std::filesystem::create_directory(root / "sub");
  testing_support::WriteFileBytes((root / "sub" / "k.json").string(), "in sub");
#ifdef _WIN32
  // Here the backslash separates, so "sub\k.json" must reach the file inside the folder and no
  // second file is needed.
  const std::string backslashName = "in sub";
#else
  const std::string backslashName = "a name with a backslash";
  // This file lies directly in the root and has a backslash in its name. Its content differs from
  // that of sub/k.json, so the bytes read back tell which of the two was opened.
  testing_support::WriteFileBytes((root / "sub\\k.json").string(), backslashName);
#endif
  struct Case {
    const char* label;
    std::string path;
    std::string content;
  };
  const std::string base = dir.path();
  // The temporary vector is bound to the loop's range and lives until the loop ends, so the
  // reference c stays valid. In the second case "./sub/" is cancelled by "..", and the later
  // "sub//" leads to the same file as the plain case.
  for (const Case& c : std::vector<Case>{
           {"plain", sys::JoinPath({base, "sub", "k.json"}), "in sub"},
           {"dots and doubled separators",
            sys::JoinPath({base + "//", "./sub/", "..", "sub//", "k.json"}), "in sub"},
           {"backslash", sys::JoinPath({base, "sub\\k.json"}), backslashName},
       }) {
    SCOPED_TRACE(c.label);
    auto [bytes, err] = sys::ReadWholeFile(c.path);
    // Stops here on failure, since comparing the content says nothing when the file could not be
    // read.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.content);
  }
}

// ExecutableDir refuses what is not absolute: Wine reports a program started
// from a share as "UNC\server\share\...".
TEST(IsAbsoluteWindowsPath, OnlyPathsThatNameOnePlace) {
  struct Case {
    const char* path;
    bool absolute;
  };
  // The refused forms depend on state outside the path: "C:a" on the current folder of drive C:,
  // "\a" on the current drive, "a\b" on both. "C:" names a drive without its root. Forward slashes
  // count as separators, so "C:/a" and "//server/share" are accepted.
  for (const Case& c : std::vector<Case>{{"C:\\a\\kavrel-client.exe", true},
                                         {"C:/a", true},
                                         {"\\\\server\\share\\a", true},
                                         {"//server/share", true},
                                         {"\\\\?\\Z:\\a", true},
                                         {"\\\\?\\UNC\\server\\share\\a", true},
                                         {"\\\\.\\C:\\a", true},
                                         {"UNC\\localhost\\share\\kavrel-client.exe", false},
                                         {"C:a", false},
                                         {"C:", false},
                                         {"\\a", false},
                                         {"a\\b", false},
                                         {"", false}}) {
    EXPECT_EQ(sys::IsAbsoluteWindowsPath(c.path), c.absolute) << c.path;
  }
}

// The value the system reports, with one trailing separator removed. The
// variable is set in this process; the system reads it on every call.
TEST(TempDir, IsTheSystemsValueWithoutOneTrailingSeparator) {
#ifdef _WIN32
  // GetTempPathW takes TMP and ends its answer with exactly one backslash.
  const char* const kVar = "TMP";
  // For "Z:\kc temp\t" the system adds a backslash and TempDir takes it off again, so the value
  // comes back unchanged. The drive root is no exception: "C:\" becomes "C:".
  struct Case {
    std::string value, want;
  } cases[] = {
      {"Z:\\kc temp\\t", "Z:\\kc temp\\t"},
      {"Z:\\kc temp\\t\\", "Z:\\kc temp\\t"},
      {"C:\\", "C:"},
  };
  auto get = [](const char* name) -> std::optional<std::wstring> {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(sys::Widen(name).c_str(), buf, 32768);
    // Zero is returned for a missing variable and for an empty one, so both are saved as nullopt.
    // Otherwise n counts the characters without the terminator.
    if (n == 0) return std::nullopt;
    return std::wstring(buf, n);
  };
  // A null value removes the variable. The widened name is a temporary that lasts until the end of
  // the full expression, long enough for the call.
  auto set = [](const char* name, const std::optional<std::wstring>& v) {
    SetEnvironmentVariableW(sys::Widen(name).c_str(), v ? v->c_str() : nullptr);
  };
#else
  // $TMPDIR as it is, or /tmp when it is unset or empty.
  const char* const kVar = "TMPDIR";
  // The value is optional because unset and empty are separate inputs, though both lead to /tmp.
  // "/" stays as it is, since removing its separator would leave an empty path, and "relative" is
  // returned without being made absolute.
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"/kc temp/t", "/kc temp/t"},
      {"/kc temp/t/", "/kc temp/t"},
      {"relative", "relative"},
      {"/", "/"},
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  // Copies the text at once, because the pointer from getenv may become invalid with the next
  // setenv or unsetenv.
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      // The last argument asks for overwriting; with 0 an existing TMPDIR would stay and the cases
      // would test the old value.
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
#endif
  // Read before the first case changes the variable. The loop below uses EXPECT, which does not
  // return early, so a failed case still reaches the restore at the end; an ASSERT there would
  // leave the changed value to later tests.
  const auto saved = get(kVar);
  for (const auto& c : cases) {
#ifdef _WIN32
    set(kVar, sys::Widen(c.value));
    EXPECT_EQ(sys::TempDir(), c.want) << c.value;
#else
    set(kVar, c.value);
    EXPECT_EQ(sys::TempDir(), c.want) << c.value.value_or("(unset)");
#endif
  }
  set(kVar, saved);
}

}  // namespace
