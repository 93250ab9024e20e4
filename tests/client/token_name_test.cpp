#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "token_name.h"

namespace client {
namespace {

constexpr std::uint64_t kTop = std::uint64_t{1} << 63;  // one past the largest 63-bit draw

// Hands out the given draws in order and counts how many were taken.
struct Script {
  std::vector<std::uint64_t> draws;
  std::size_t taken = 0;
  Draw63 draw() {
    return [this] {
      EXPECT_LT(taken, draws.size()) << "more draws taken than scripted";
      return taken < draws.size() ? draws[taken++] : 0;
    };
  }
};

// The expected names were computed outside this code, with Python's base64
// module and, for the fixed seed, an independent MT19937-64 checked against
// the C++ standard's 10000th value of the default seed.
TEST(TokenName, KnownClockReadingsAndDrawGiveAKnownName) {
  const std::int64_t t1 = 1'765'800'000'000'000'000;  // December 2025
  Script s{{1000}};
  auto [name, err] = TokenFileName(t1, t1 + 100'000, s.draw());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(name, "MTc2NTgwMDAwMDAwMDAwMTAwMA==");  // "1765800000000001000"
}

TEST(TokenName, FixedSeedGivesTheSameKnownNameOnEveryRun) {
  // R = (first mt19937_64 output >> 1) mod T2 = 942437484877790560.
  const std::int64_t t1 = 1'765'800'000'000'000'000;
  auto [name, err] = TokenFileName(t1, t1 + 100);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(name, "MjcwODIzNzQ4NDg3Nzc5MDU2MA==");  // "2708237484877790560"
}

// A modulo reduction without rejection would take the first draw of each
// case; the rejected ones are the top 2^63 mod T2 values.
TEST(TokenName, OffsetRejectsTheDrawsThatWouldBiasTheModulo) {
  const std::int64_t half = (std::int64_t{1} << 62) + 1;  // 2^63 mod T2 = 2^62 - 1
  struct Case {
    const char* label;
    std::int64_t t2;
    std::vector<std::uint64_t> draws;
    std::int64_t want;
    std::size_t taken;
  } cases[] = {
      {"T2=3, top two values rejected", 3, {kTop - 1, kTop - 2, 2}, 2, 3},
      {"T2=3, largest accepted value", 3, {kTop - 3}, 2, 1},
      {"T2=1000, top 808 values rejected", 1000, {kTop - 808, 5}, 5, 2},
      {"T2=1000, just below the rejected values", 1000, {kTop - 809}, 999, 1},
      {"T2 just above 2^62, every draw >= T2 rejected", half, {std::uint64_t(half), 7}, 7, 2},
      {"T2 just above 2^62, T2 - 1 accepted", half, {std::uint64_t(half) - 1}, half - 1, 1},
      {"T2=1 accepts everything", 1, {kTop - 1}, 0, 1},
      {"largest T2", std::numeric_limits<std::int64_t>::max(), {kTop - 1, 9}, 9, 2},
  };
  for (const auto& c : cases) {
    Script s{c.draws};
    auto [r, err] = DrawOffset(c.t2, s.draw());
    ASSERT_FALSE(err) << c.label;
    EXPECT_EQ(r, c.want) << c.label;
    EXPECT_EQ(s.taken, c.taken) << c.label;
  }
}

TEST(TokenName, OffsetDependsOnT2AloneAndStaysBelowIt) {
  for (std::int64_t t2 : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{1000},
                          std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()}) {
    auto [a, errA] = DrawOffset(t2);
    auto [b, errB] = DrawOffset(t2);
    ASSERT_FALSE(errA);
    ASSERT_FALSE(errB);
    EXPECT_EQ(a, b) << t2;
    EXPECT_GE(a, 0);
    EXPECT_LT(a, t2);
  }
}

TEST(TokenName, ClockAtOrBeforeTheEpochGivesAFailureWithoutADraw) {
  for (std::int64_t t2 : {std::int64_t{0}, std::int64_t{-1}}) {
    Script s{{}};
    auto [name, err] = TokenFileName(t2, t2, s.draw());
    EXPECT_TRUE(err) << t2;
    EXPECT_EQ(name, "");
    EXPECT_EQ(s.taken, 0u);
  }
}

TEST(TokenName, SumPastSixtyThreeBitsIsRefusedNotWrapped) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  Script s{{1}};
  auto [name, err] = TokenFileName(max, max, s.draw());
  EXPECT_TRUE(err);
  EXPECT_EQ(name, "");
}

TEST(TokenName, Base64MatchesTheStandardVectors) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64("1765800000000000000"), "MTc2NTgwMDAwMDAwMDAwMDAwMA==");
}

}  // namespace
}  // namespace client
