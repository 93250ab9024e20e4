#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sys/path.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf.h"
#endif

namespace {

struct JoinCase {
  const char* label;
  std::vector<std::string> elements;
  std::string posix;
  std::string windows;
};

class JoinPathTable : public ::testing::TestWithParam<JoinCase> {};

std::string join(const std::vector<std::string>& e) {
  switch (e.size()) {
    case 1:
      return sys::JoinPath({e[0]});
    case 2:
      return sys::JoinPath({e[0], e[1]});
    default:
      return sys::JoinPath({e[0], e[1], e[2]});
  }
}

TEST_P(JoinPathTable, JoinsAndCleans) {
  const JoinCase& c = GetParam();
#ifdef _WIN32
  EXPECT_EQ(join(c.elements), c.windows);
#else
  EXPECT_EQ(join(c.elements), c.posix);
#endif
}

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
        JoinCase{"rooted", {"/tmp", "x"}, "/tmp/x", "\\tmp\\x"}),
    [](const auto& tc) { return std::string(tc.param.label); });

#ifdef _WIN32
TEST(JoinPath, KeepsTheDriveAndUsesBackslashes) {
  EXPECT_EQ(sys::JoinPath({"C:\\keys\\", "asar.key"}), "C:\\keys\\asar.key");
  EXPECT_EQ(sys::JoinPath({"C:/Users/x/Temp", "MTc="}), "C:\\Users\\x\\Temp\\MTc=");
  EXPECT_EQ(sys::JoinPath({"C:", "a"}), "C:\\a");
}
#endif

// The value the system reports, with one trailing separator removed. The
// variable is set in this process; the system reads it on every call.
TEST(TempDir, IsTheSystemsValueWithoutOneTrailingSeparator) {
#ifdef _WIN32
  // GetTempPathW takes TMP and ends its answer with exactly one backslash.
  const char* const kVar = "TMP";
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
    if (n == 0) return std::nullopt;
    return std::wstring(buf, n);
  };
  auto set = [](const char* name, const std::optional<std::wstring>& v) {
    SetEnvironmentVariableW(sys::Widen(name).c_str(), v ? v->c_str() : nullptr);
  };
#else
  // $TMPDIR as it is, or /tmp when it is unset or empty.
  const char* const kVar = "TMPDIR";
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
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
#endif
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
