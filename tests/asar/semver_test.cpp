/*
 * Tests the semver parser and the ordering built on it. Parsing is checked for what it accepts,
 * what it refuses and how it splits the text; ordering is checked through cmp, which parses both
 * sides first, so a parser fault shows up in the ordering tests too.
 */
#include "asar/semver.h"

#include <gtest/gtest.h>

namespace {

using asar::CompareSemver;
using asar::ParseSemver;

TEST(Semver, ParsesExactlyTheGrammar) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.0.0", true},
      {"1.2.3", true},
      {"10.20.30", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0-alpha+001", true},  // build identifiers may lead with zeros
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0-0A.is.legal", true},
      {"99999999999999999999999.999999999999999999.99999999999999999", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3\n", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},  // numeric prerelease identifier with a leading zero
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a.", false},
      {"1.2.3+", false},
      {"1.2.3+a..b", false},
      {"1.2.3+a+b", false},
      {"1.2.3-a_b", false},
      {"1.2.3-é", false},
      {"-1.2.3", false},
      {"1.-2.3", false},
      {"1.2.3-+", false},
      {"a.b.c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSemver(c.text).has_value(), c.valid);
  }
  // The explicit length 6 takes in the NUL, which a plain C string in the table would lose,
  // leaving the valid "1.2.3".
  EXPECT_FALSE(ParseSemver(std::string_view("1.2.3\0", 6)).has_value());
}

TEST(Semver, KeepsTheParts) {
  auto v = ParseSemver("1.22.333-rc.1+build.5");
  ASSERT_TRUE(v);
  // The numbers are kept as text, so they may exceed 64 bits. The prerelease is split at its dots,
  // while the build stays one string.
  EXPECT_EQ(v->major, "1");
  EXPECT_EQ(v->minor, "22");
  EXPECT_EQ(v->patch, "333");
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");
}

int cmp(const char* a, const char* b) {
  auto x = ParseSemver(a), y = ParseSemver(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  // 99 is none of the results the tests expect, so a failed parse fails the caller's comparison as
  // well.
  return x && y ? CompareSemver(*x, *y) : 99;
}

TEST(Semver, PrecedenceAscending) {
  // Each is below the next (semver 2.0.0's own example, then more).
  const char* ordered[] = {
      "0.0.0",
      "0.0.1",
      "0.1.0",
      "0.9.0",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-11",
      "1.0.0-A",
      "1.0.0-Z",
      "1.0.0-a",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.9.0",
      "1.10.0",
      "2.0.0-rc.1",
      "2.0.0",
      "10.0.0",
      "99999999999999999999.0.0",
      "100000000000000000000.0.0",
  };
  const std::size_t n = sizeof ordered / sizeof ordered[0];
  // Compares every pair in both directions, and each version with itself. Text order would fail
  // here: 0.9.0 must come before 0.10.0, and beta.2 before beta.11. The results must be exactly
  // -1, 0 or 1, not just of the right sign.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + ordered[j]);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(cmp(ordered[i], ordered[j]), want);
    }
  }
}

TEST(Semver, BuildMetadataNeverCounts) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.0.0+a", "1.0.0", 0},
      {"1.0.0-rc.1+z", "1.0.0-rc.1+a", 0},
      {"1.0.0-rc.1+z", "1.0.0", -1},
      {"2.0.0-beta.2+x", "2.0.0-beta.10", -1},
      {"1.0.1+0", "1.0.0+999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(cmp(c.a, c.b), c.want);
    // Swapping the sides must flip the sign, and equal versions must stay at 0.
    EXPECT_EQ(cmp(c.b, c.a), -c.want);
  }
}

}  // namespace
