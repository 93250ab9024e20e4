/*
 * Exercises the command-line flag parser through FlagSet: a table of argument lists with the
 * outcome each must give, the cases around "--", and the usage text. Flags are declared first,
 * which yields references to their values; Parse then fills those values and returns an outcome
 * with an error line. What parsing did not take is read back from rest(), and endedAtDoubleDash()
 * tells whether a consumed "--" was what stopped it.
 */
#include <gtest/gtest.h>

#include "flags.h"

namespace client {
namespace {

// One row of the table. Rows are filled by position, so a field added or moved here shifts the
// meaning of every row below.
struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  // Compared for every outcome, so it must stay empty in rows that parse or ask for help.
  std::string errorLine;
  std::string method;  // value of -method afterwards
  std::string in;
  std::string token;
  // Arguments left over, starting with the word that ended parsing; a consumed "--" is not among
  // them.
  std::vector<std::string> rest;
};

class FlagsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagsParse, Table) {
  const ParseCase& c = GetParam();
  FlagSet flags("prog");
  // The references are taken before Parse and read after it, so Parse has to write into the same
  // strings that Declare handed out, and flags has to outlive them.
  const std::string& method = flags.Declare("method", "m");
  const std::string& in = flags.Declare("in", "i");
  const std::string& token = flags.Declare("token", "t");
  FlagSet::ParseResult r = flags.Parse(c.args);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.errorLine, c.errorLine);
  // Values and leftovers count only after a full parse. The row help_after_error_free_flags gives
  // -method patch before -h, yet leaves method empty here, because nothing compares it.
  if (c.outcome == FlagSet::Outcome::kParsed) {
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(flags.rest(), c.rest);
  }
}

using O = FlagSet::Outcome;
// A value is split off at the first "=", so -method=a=b gives "a=b". A flag without "=" takes the
// next argument whatever it looks like: in -in -token path, in becomes "-token", token stays empty
// and path is left over. Error lines for undefined flags show one hyphen and no value, so --x=1 is
// reported as -x, while syntax errors quote the argument whole. The labels become test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsParse,
    ::testing::Values(
        ParseCase{"none", {}, O::kParsed, "", "", "", "", {}},
        ParseCase{"next_arg", {"-method", "patch"}, O::kParsed, "", "patch", "", "", {}},
        ParseCase{"two_hyphens", {"--method", "patch"}, O::kParsed, "", "patch", "", "", {}},
        ParseCase{"equals", {"-method=patch"}, O::kParsed, "", "patch", "", "", {}},
        ParseCase{"equals_empty", {"-method="}, O::kParsed, "", "", "", "", {}},
        ParseCase{"value_keeps_equals", {"-method=a=b"}, O::kParsed, "", "a=b", "", "", {}},
        ParseCase{"next_keeps_equals", {"-method", "a=b"}, O::kParsed, "", "a=b", "", "", {}},
        ParseCase{"value_may_look_like_flag",
                  {"-in", "-token", "path"},
                  O::kParsed,
                  "",
                  "",
                  "-token",
                  "",
                  {"path"}},
        ParseCase{"last_wins",
                  {"-method", "verify-file", "-method", "patch"},
                  O::kParsed,
                  "",
                  "patch",
                  "",
                  "",
                  {}},
        ParseCase{"non_flag_stops",
                  {"patch", "-method", "patch"},
                  O::kParsed,
                  "",
                  "",
                  "",
                  "",
                  {"patch", "-method", "patch"}},
        ParseCase{"lone_hyphen_stops",
                  {"-", "-method", "x"},
                  O::kParsed,
                  "",
                  "",
                  "",
                  "",
                  {"-", "-method", "x"}},
        ParseCase{
            "empty_stops", {"", "-method", "x"}, O::kParsed, "", "", "", "", {"", "-method", "x"}},
        ParseCase{"double_dash_consumed",
                  {"-method", "patch", "--", "-in", "a"},
                  O::kParsed,
                  "",
                  "patch",
                  "",
                  "",
                  {"-in", "a"}},
        ParseCase{"empty_value_arg", {"-in", ""}, O::kParsed, "", "", "", "", {}},
        ParseCase{"needs_argument",
                  {"-method"},
                  O::kError,
                  "flag needs an argument: -method",
                  "",
                  "",
                  "",
                  {}},
        ParseCase{
            "undefined", {"-x"}, O::kError, "flag provided but not defined: -x", "", "", "", {}},
        ParseCase{"undefined_two_hyphens_value",
                  {"--x=1"},
                  O::kError,
                  "flag provided but not defined: -x",
                  "",
                  "",
                  "",
                  {}},
        ParseCase{"capital",
                  {"-Method", "patch"},
                  O::kError,
                  "flag provided but not defined: -Method",
                  "",
                  "",
                  "",
                  {}},
        ParseCase{"three_hyphens",
                  {"---method"},
                  O::kError,
                  "bad flag syntax: ---method",
                  "",
                  "",
                  "",
                  {}},
        ParseCase{"equals_first", {"-=x"}, O::kError, "bad flag syntax: -=x", "", "", "", {}},
        ParseCase{
            "double_equals_first", {"--=x"}, O::kError, "bad flag syntax: --=x", "", "", "", {}},
        ParseCase{"help", {"-h"}, O::kHelp, "", "", "", "", {}},
        ParseCase{"help_long", {"--help"}, O::kHelp, "", "", "", "", {}},
        ParseCase{"help_value", {"-help=1"}, O::kHelp, "", "", "", "", {}},
        ParseCase{"help_after_error_free_flags",
                  {"-method", "patch", "-h"},
                  O::kHelp,
                  "",
                  "",
                  "",
                  "",
                  {}},
        ParseCase{"error_after_help_not_reached", {"-h", "-x"}, O::kHelp, "", "", "", "", {}}),
    [](const auto& tc) { return std::string(tc.param.label); });

// Only a "--" the parser consumed hands on what follows it; a word that
// ends parsing, or a "--" taken as a value, hands on nothing.
TEST(FlagsDoubleDash, OnlyAConsumedDoubleDashEndsParsingForThePassedOnArguments) {
  // In -method -- y the "--" is the value of -method and y ends parsing, so ended is false and
  // rest is y. In -- -- the first is consumed and the second is passed on as an ordinary argument.
  struct Case {
    std::vector<std::string> args;
    bool ended;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-method", "x", "--", "kavrel://a", "", "--token", "t"},
       true,
       {"kavrel://a", "", "--token", "t"}},
      {{"-method", "x", "--"}, true, {}},
      {{"--", "--"}, true, {"--"}},
      {{"-method", "x", "file.txt", "--", "y"}, false, {"file.txt", "--", "y"}},
      {{"-method", "--", "y"}, false, {"y"}},
      {{"-method=--", "-in", "--"}, false, {}},
      {{"-method", "x"}, false, {}},
  };
  for (const auto& c : cases) {
    FlagSet flags("prog");
    flags.Declare("method", "m");
    flags.Declare("in", "i");
    // Stops the test on failure, since the two checks after it mean nothing unless the parse went
    // through.
    ASSERT_EQ(flags.Parse(c.args).outcome, FlagSet::Outcome::kParsed);
    EXPECT_EQ(flags.endedAtDoubleDash(), c.ended) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.rest(), c.rest);
  }
  // A second parse starts afresh.
  FlagSet flags("prog");
  ASSERT_EQ(flags.Parse({"--"}).outcome, FlagSet::Outcome::kParsed);
  // The word ends parsing without a "--", so a true left over from the first parse would show in
  // the next check.
  flags.Parse({"word"});
  EXPECT_FALSE(flags.endedAtDoubleDash());
}

// Flags are declared as method, asar, Zed and must come out sorted by byte value, where capitals
// precede small letters: Zed, asar, method. The usage text goes on its own line after four spaces
// and a tab, and text outside ASCII must come through unchanged.
TEST(FlagsUsage, SortedByNameWithTypeAndTabbedUsage) {
  FlagSet flags("kc");
  flags.Declare("method", "操作");
  flags.Declare("asar", "档案");
  flags.Declare("Zed", "z");
  EXPECT_EQ(flags.Usage(),
            "Usage of kc:\n"
            "  -Zed string\n    \tz\n"
            "  -asar string\n    \t档案\n"
            "  -method string\n    \t操作\n");
}

}  // namespace
}  // namespace client
