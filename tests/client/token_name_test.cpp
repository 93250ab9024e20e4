#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>

#include "token_name.h"

namespace client {
namespace {

TEST(TokenName, PresentDayNameIs28CharactersOfLettersAndDigitsThenTwoPads) {
  const std::int64_t now = 1'765'800'000'000'000'000;  // December 2025
  auto [name, err] = TokenFileName(now, now + 100);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(name.size(), 28u);
  EXPECT_EQ(name.substr(26), "==");
  for (char c : name.substr(0, 26))
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
}

TEST(TokenName, NameIsBase64OfTheDecimalSum) {
  auto [r, err] = DrawOffset(1000);
  ASSERT_FALSE(err);
  auto [name, nerr] = TokenFileName(5, 1000);
  ASSERT_FALSE(nerr);
  EXPECT_EQ(name, Base64(std::to_string(5 + r)));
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

TEST(TokenName, ClockAtOrBeforeTheEpochGivesAFailure) {
  for (std::int64_t t2 : {std::int64_t{0}, std::int64_t{-1}}) {
    auto [name, err] = TokenFileName(t2, t2);
    EXPECT_TRUE(err) << t2;
    EXPECT_EQ(name, "");
  }
}

TEST(TokenName, SumPastSixtyThreeBitsIsRefusedNotWrapped) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  auto [r, err] = DrawOffset(max);
  ASSERT_FALSE(err);
  if (r == 0) GTEST_SKIP() << "offset 0 cannot overflow";
  auto [name, nerr] = TokenFileName(max, max);
  EXPECT_TRUE(nerr);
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
