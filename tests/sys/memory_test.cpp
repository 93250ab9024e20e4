#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sys/memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

std::size_t PageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

unsigned char Pattern(std::size_t i) { return static_cast<unsigned char>(i * 131 + 7); }

// Only whole pages inside the range go; every byte around them, in the same
// allocation, keeps its value, and the allocation stays usable.
TEST(DiscardPages, GivesBackOnlyWholePagesInsideTheRange) {
  const std::size_t page = PageSize();
  struct Case {
    std::size_t offset, length;   // from a page boundary
    std::size_t firstGone, gone;  // pages discarded: index and count
  } cases[] = {
      {0, 4 * page, 0, 4},        {1, 4 * page, 1, 3},
      {page - 1, page + 2, 1, 1}, {page + 1, page - 2, 0, 0},  // no whole page
      {2 * page, 0, 0, 0},        {0, 8 * page - 1, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    const std::size_t size = 10 * page;
    std::vector<unsigned char> storage(size + page);
    const auto raw = reinterpret_cast<std::uintptr_t>(storage.data());
    unsigned char* base = storage.data() + ((page - raw % page) % page);
    for (std::size_t i = 0; i < size; ++i) base[i] = Pattern(i);

    sys::DiscardPages(base + c.offset, c.length);

    const std::size_t lo = c.firstGone * page, hi = lo + c.gone * page;
#ifndef _WIN32
    // Linux: the discarded pages are no longer resident, and read as zeros.
    std::vector<unsigned char> resident(size / page);
    ASSERT_EQ(mincore(base, size, resident.data()), 0);
    for (std::size_t p = 0; p < size / page; ++p) {
      bool gone = p * page >= lo && p * page < hi;
      EXPECT_EQ(resident[p] & 1, gone ? 0 : 1) << "page " << p;
    }
#endif
    for (std::size_t i = 0; i < size; ++i) {
      if (i >= lo && i < hi) {
#ifndef _WIN32
        ASSERT_EQ(base[i], 0) << "byte " << i;
#endif
      } else {
        ASSERT_EQ(base[i], Pattern(i)) << "byte " << i;
      }
    }
    for (std::size_t i = lo; i < hi; ++i) base[i] = Pattern(i + 1);
    for (std::size_t i = lo; i < hi; ++i) ASSERT_EQ(base[i], Pattern(i + 1));
  }
}

}  // namespace
