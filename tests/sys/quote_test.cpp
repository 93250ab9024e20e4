#include <gtest/gtest.h>

#include "sys/quote.h"

namespace {

TEST(Quote, EscapesQuotesBackslashesAndUnprintables) {
  struct Case {
    // std::string, since one input holds a NUL: its explicit length of 5 keeps the x after it.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"drwxrwxrwx", R"("drwxrwxrwx")"},
      {"Dcrw-rw-rw-", R"("Dcrw-rw-rw-")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"bad \xff\xfe", R"("bad \xff\xfe")"},         // not UTF-8
      {"\xc3", R"("\xc3")"},                         // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"中文 asar.key", "\"中文 asar.key\""},        // printable as is
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},           // U+00A0
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},               // BOM
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(sys::Quote(c.in), c.want) << c.want;
}

}  // namespace
