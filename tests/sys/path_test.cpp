#include <gtest/gtest.h>

#include "sys/path.h"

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

TEST(TempDir, HasNoTrailingSeparator) {
  std::string dir = sys::TempDir();
  ASSERT_FALSE(dir.empty());
  if (dir.size() > 1) {
    EXPECT_FALSE(sys::IsPathSeparator(dir.back())) << dir;
  }
}

}  // namespace
