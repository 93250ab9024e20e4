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

TEST(Utf, RoundTripsValidText) {
  const std::string text = "Kavrel的asar文件路径 \xF0\x9F\x98\x80";
  EXPECT_EQ(sys::Utf16ToUtf8(sys::Utf8ToUtf16(text)), text);
}

#ifdef _WIN32
TEST(Console, PipeIsNotAConsole) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, w);
  EXPECT_FALSE(sys::IsConsole(sys::Stream::kStdout));
  sys::Error err = sys::WriteStream(sys::Stream::kStdout, "\xE6\x97\xA0\xFF");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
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
