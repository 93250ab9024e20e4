// Standard streams: UTF-8 reaches a Windows console as UTF-16 (invalid bytes
// as U+FFFD); pipes and files get the bytes unchanged (the end-to-end tests
// compare stderr byte for byte).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "sys/stdio.h"
#include "sys/utf.h"

namespace {

struct UtfCase {
  const char* label;
  std::string utf8;
  std::u16string utf16;
};

class Utf8ToUtf16Table : public ::testing::TestWithParam<UtfCase> {};

TEST_P(Utf8ToUtf16Table, Converts) {
  EXPECT_EQ(sys::Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

// Malformed input gives one U+FFFD per byte here, not one per sequence: the cut-off E6 97 yields
// two, F4 90 80 80 four. Labels become test names, so keep them unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Table,
    ::testing::Values(UtfCase{"ascii", "panic: x\n", u"panic: x\n"},
                      UtfCase{"chinese", "无法确认要执行的操作", u"无法确认要执行的操作"},
                      UtfCase{"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
                      UtfCase{"lone_continuation", "a\x80z", u"a\uFFFDz"},
                      UtfCase{"truncated_sequence", "\xE6\x97", u"\uFFFD\uFFFD"},
                      UtfCase{"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                      UtfCase{"surrogate_encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      UtfCase{"past_max", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      UtfCase{"invalid_lead", "\xFF", u"\uFFFD"}),
    [](const auto& tc) { return std::string(tc.param.label); });

// Holds for valid text only: once a bad byte has become U+FFFD, the original is lost.
TEST(Utf, RoundTripsValidText) {
  const std::string text = "Kavrel的asar文件路径 \xF0\x9F\x98\x80";
  EXPECT_EQ(sys::Utf16ToUtf8(sys::Utf8ToUtf16(text)), text);
}

// Console writes go in chunks; a surrogate pair is never split between two.
TEST(Console, ChunksNeverSplitASurrogatePair) {
  struct Case {
    const char* name;
    std::u16string text;
    // Both counts are UTF-16 units, not characters, so an emoji takes two.
    std::size_t max;
    std::size_t want;
  } cases[] = {
      {"all fits", u"abc", 4, 3},
      {"exactly fits", u"abcd", 4, 4},
      {"plain cut", u"abcde", 4, 4},
      {"pair would be split", u"abc\U0001F600", 4, 3},
      {"pair ends at the cut", u"ab\U0001F600c", 4, 4},
      {"pair at the start", u"\U0001F600\U0001F600", 3, 2},
      {"lone low surrogate at the cut", u"abc" + std::u16string(1, 0xDC00) + u"d", 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::ConsoleChunkSize(c.text.data(), c.text.size(), c.max), c.want) << c.name;
  }
  // Cut after cut, the whole text goes out in pieces that each stand alone.
  std::u16string text;
  // Each three rounds add five units (x, pair, pair), 8333 in all, so one chunk can't hold them.
  // Unit 8192 is a low surrogate, so the first cut must fall back to 8191.
  for (int i = 0; i < 5000; ++i) text += i % 3 ? u"\U0001F600" : u"x";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = sys::ConsoleChunkSize(text.data() + at, text.size() - at, 8192);
    // A chunk of zero would loop forever, so stop the test here.
    ASSERT_GT(n, 0u);
    at += n;
    if (at < text.size()) {
      // The text has no lone surrogates, so a piece starting with a low one means a split pair.
      EXPECT_FALSE(text[at] >= 0xDC00 && text[at] <= 0xDFFF) << at;
    }
  }
}

#ifdef _WIN32
TEST(Console, PipeIsNotAConsole) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  // The handle is process-wide; put it back before closing the pipe, or later output could go to a
  // dead handle.
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, w);
  EXPECT_FALSE(sys::IsConsole(sys::Stream::kStdout));
  // The last byte is not valid UTF-8, so any conversion on the way would show. Four bytes fit in
  // the pipe's buffer, so writing before anyone reads doesn't block.
  sys::Error err = sys::WriteStream(sys::Stream::kStdout, "\xE6\x97\xA0\xFF");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  // With the write end closed, ReadFile fails instead of hanging if nothing was written, and n
  // stays 0.
  CloseHandle(w);
  EXPECT_FALSE(err) << err.message();
  char buf[8];
  DWORD n = 0;
  ReadFile(r, buf, sizeof buf, &n, nullptr);
  CloseHandle(r);
  EXPECT_EQ(std::string(buf, n), "\xE6\x97\xA0\xFF");
}
#endif

}  // namespace
