// What kavrel-seal diff needs in memory, and its refusal from the sizes,
// with the available figure given.
#include <gtest/gtest.h>

#include <cstdint>

#include "bsdiff/bsdiff.h"
#include "diff.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kBuckets = 65537;  // two-byte prefix table entries

// 8 bytes for every 64th suffix of the old content.
constexpr std::uint64_t samples(std::uint64_t oldSize) { return (oldSize + 63) / 64 * 8; }

TEST(SealDiffMemory, NeededGrowsWithTheIndexWidth) {
  struct Case {
    std::uint64_t oldSize, newSize, needed;
  } cases[] = {
      {0, 0, 4 * kBuckets},
      {100 * kMiB, 30 * kMiB, 5 * 100 * kMiB + 30 * kMiB + 4 * kBuckets + 100 * kMiB / 8},
      {65, 0, 5 * 65 + 4 * kBuckets + 16},
      // 32-bit indexes hold positions below 2^31 - 1; from there 8 bytes each.
      {INT32_MAX - 1, 0, 5 * std::uint64_t{INT32_MAX - 1} + 4 * kBuckets + samples(INT32_MAX - 1)},
      {INT32_MAX, 0, 9 * std::uint64_t{INT32_MAX} + 8 * kBuckets + samples(INT32_MAX)},
      {2 * kGiB, 1 * kGiB, 9 * 2 * kGiB + 1 * kGiB + 8 * kBuckets + 2 * kGiB / 8},
      // Sizes whose sum does not fit in 64 bits need everything.
      {UINT64_MAX / 8, 0, UINT64_MAX},
      {1, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.oldSize) + " " + std::to_string(c.newSize));
    EXPECT_EQ(bsdiff::MemoryNeeded(c.oldSize, c.newSize), c.needed);
  }
}

TEST(SealDiffMemory, RefusesWhatTheAvailableMemoryCannotHold) {
  const std::uint64_t needed = 9 * 3 * kGiB + kGiB + 8 * kBuckets + 3 * kGiB / 8;
  struct Case {
    std::uint64_t oldSize, newSize, available;
    bool refused;
  } cases[] = {
      {3 * kGiB, kGiB, needed, false},
      {3 * kGiB, kGiB, needed - 1, true},
      {3 * kGiB, kGiB, 64 * kGiB, false},
      {0, 0, 0, true},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.oldSize) + " " + std::to_string(c.available));
    EXPECT_EQ(bool(seal::CheckDiffMemory(c.oldSize, c.newSize, c.available)), c.refused);
  }
  sys::Error err = seal::CheckDiffMemory(3 * kGiB, kGiB, 16 * kGiB);
  EXPECT_EQ(err.message(), "diff: needs " + std::to_string(needed) +
                               " bytes of memory for an old file of 3221225472 bytes and a new "
                               "file of 1073741824 bytes; 17179869184 bytes available");
}

}  // namespace
