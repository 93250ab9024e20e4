// The built program run end to end: option syntax, help, dispatch and stop
// reports, as a caller sees them (exit status, stdout, stderr).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::ScratchDir;

// Compared as a whole, so one changed space, flag or translation fails each usage case at once.
// The layout is that of Go's flag package: flags in alphabetical order, the description on its own
// line after four spaces and a tab. The program's name is expected exactly as it was started, path
// included.
std::string usageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -asar string\n    \tKavrel的asar文件路径\n"
         "  -bin string\n    \tKavrel可执行文件路径\n"
         "  -in string\n    \t待解密文件\n"
         "  -key string\n    \t加签文件路径\n"
         "  -method string\n    \t要执行的操作\n"
         "  -new string\n    \t新文件保存路径\n"
         "  -next string\n    \t可选更新\n"
         "  -old string\n    \t旧文件\n"
         "  -patch string\n    \t补丁文件\n"
         "  -token string\n    \t唯一身份标识\n";
}

// How much of stderr a case pins down. The first two kinds compare the whole text; the panic kinds
// ignore what follows the first line or the given start, so the diagnostic after it is not checked
// here.
enum class Err { kExact, kUsageAfter, kPanicFirstLine, kPanicPrefix };

struct CliCase {
  // Becomes the test's name through the generator at the end of the table, so it has to be unique
  // and hold only letters, digits and underscores.
  const char* label;
  std::vector<std::string> args;
  int status;
  Err kind;
  std::string err;  // exact stderr, the line before the usage, or the panic message
};

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, Table) {
  const CliCase& c = GetParam();
  // Kept in a variable because the same text both starts the program and heads the expected usage.
  const std::string exe = RequiredEnv("KAVREL_CLIENT");
  auto r = RunProgram(exe, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  switch (c.kind) {
    case Err::kExact:
      EXPECT_EQ(r.err, c.err);
      break;
    case Err::kUsageAfter:
      EXPECT_EQ(r.err, c.err + usageOf(exe));
      break;
    case Err::kPanicFirstLine:
      // The newline is part of the comparison. If stderr has none, npos + 1 wraps to 0, the left
      // side is empty and the case fails, so an unterminated panic line does not pass.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "panic: " + c.err + "\n") << r.err;
      break;
    case Err::kPanicPrefix:
      // Searching backwards from position 0 can only match at the start, so the result is 0 or
      // npos. Used where the message ends in the system's own error text.
      EXPECT_EQ(r.err.rfind("panic: " + c.err, 0), 0u) << r.err;
      break;
  }
}

// Expected whenever the method is still empty after parsing: never given, given as an empty value,
// or placed after an argument that ended the parsing.
const std::string kNoMethod = "无法确认要执行的操作";
// Shows that dispatch reached the patch method, so the different spellings of the flag can be told
// from ones that were not understood, without needing files.
const std::string kPatchArgs = "缺少必须参数 old new 或 patch";

// The table fixes where parsing stops and what a flag swallows. In flag_value_taken_as_in, -in
// takes "-token" as its value, "tok" is then no flag and ends the parsing, so the token stays
// empty and is reported missing. "-old=no=such" is split at the first '=' only, which the path in
// the open error proves. An unknown method is not an error: status 0 and no output.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cli,
    ::testing::Values(
        CliCase{"no_arguments", {}, 2, Err::kPanicFirstLine, kNoMethod},
        CliCase{"method_equals_nothing", {"-method="}, 2, Err::kPanicFirstLine, kNoMethod},
        CliCase{"method_empty_next_arg", {"-method", ""}, 2, Err::kPanicFirstLine, kNoMethod},
        CliCase{
            "method_last", {"-method"}, 2, Err::kUsageAfter, "flag needs an argument: -method\n"},
        CliCase{"patch_next_arg", {"-method", "patch"}, 2, Err::kPanicFirstLine, kPatchArgs},
        CliCase{"patch_two_hyphens", {"--method", "patch"}, 2, Err::kPanicFirstLine, kPatchArgs},
        CliCase{"patch_equals", {"-method=patch"}, 2, Err::kPanicFirstLine, kPatchArgs},
        CliCase{"method_twice_last_wins",
                {"-method", "verify-file", "-method", "patch"},
                2,
                Err::kPanicFirstLine,
                kPatchArgs},
        CliCase{"double_dash_ends_options",
                {"-method", "patch", "--", "-old", "x"},
                2,
                Err::kPanicFirstLine,
                kPatchArgs},
        CliCase{"value_keeps_equals",
                {"-method", "patch", "-old=no=such", "-new", "n", "-patch", "p"},
                2,
                Err::kPanicPrefix,
                "open no=such: "},
        CliCase{"flag_value_taken_as_in",
                {"-method", "verify-file", "-in", "-token", "tok"},
                2,
                Err::kPanicFirstLine,
                "缺少必须参数 in 或 token"},
        CliCase{"verify_file_without_token",
                {"-method", "verify-file", "-in", "a"},
                2,
                Err::kPanicFirstLine,
                "缺少必须参数 in 或 token"},
        CliCase{"launch_without_next",
                {"-method", "verify-kavrel", "-key", "k", "-asar", "a", "-bin", "b"},
                2,
                Err::kPanicFirstLine,
                "缺少必须参数 key asar bin next"},
        CliCase{"first_argument_not_a_flag",
                {"patch", "-method", "patch"},
                2,
                Err::kPanicFirstLine,
                kNoMethod},
        CliCase{"lone_hyphen_stops", {"-", "-method", "patch"}, 2, Err::kPanicFirstLine, kNoMethod},
        CliCase{"unknown_method_capital", {"-method", "Patch"}, 0, Err::kExact, ""},
        CliCase{"unknown_method_prefix", {"-method", "verify"}, 0, Err::kExact, ""},
        CliCase{"unknown_method_trailing_space", {"-method", "patch "}, 0, Err::kExact, ""},
        CliCase{"unknown_method_ignores_others",
                {"-method", "x", "-in", "a", "-old", "b"},
                0,
                Err::kExact,
                ""},
        CliCase{
            "undefined_flag", {"-x"}, 2, Err::kUsageAfter, "flag provided but not defined: -x\n"},
        CliCase{"undefined_flag_long_with_value",
                {"--x=1"},
                2,
                Err::kUsageAfter,
                "flag provided but not defined: -x\n"},
        CliCase{"capital_method_flag",
                {"-Method", "patch"},
                2,
                Err::kUsageAfter,
                "flag provided but not defined: -Method\n"},
        CliCase{"three_hyphens",
                {"---method", "patch"},
                2,
                Err::kUsageAfter,
                "bad flag syntax: ---method\n"},
        CliCase{"hyphen_equals", {"-=patch"}, 2, Err::kUsageAfter, "bad flag syntax: -=patch\n"},
        CliCase{"help_h", {"-h"}, 2, Err::kUsageAfter, ""},
        CliCase{"help_help", {"-help"}, 2, Err::kUsageAfter, ""},
        CliCase{"help_long_h", {"--h"}, 2, Err::kUsageAfter, ""},
        CliCase{"help_long_help", {"--help"}, 2, Err::kUsageAfter, ""},
        CliCase{"help_with_value", {"-h=yes"}, 2, Err::kUsageAfter, ""},
        CliCase{"help_wins_over_method", {"-method", "patch", "-help"}, 2, Err::kUsageAfter, ""}),
    [](const auto& tc) { return std::string(tc.param.label); });

TEST(CliStopReport, HasPanicLineThenDiagnosticAndNothingOnStdout) {
  auto r = RunProgram(RequiredEnv("KAVREL_CLIENT"), {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The one place where the report is compared to its last byte: panic line, blank line, then the
  // diagnostic with the method in quotes, empty here.
  EXPECT_EQ(r.err, "panic: 无法确认要执行的操作\n\nkavrel-client: stopped, method=\"\"\n");
}

// The build tree holds no key set beside the program, so the key-using
// methods refuse to run while patch and help are unaffected.
TEST(CliKeySet, UnusableSetStopsKeyMethodsBeforeTouchingFiles) {
  ScratchDir dir;
  const std::string exe = RequiredEnv("KAVREL_CLIENT");
  // Neither path is ever created. Had the program opened one of them first, the panic would name
  // that file and not the key set, so the message itself proves the order of the steps.
  auto vf = RunProgram(exe, {"-method", "verify-file", "-in", dir / "in", "-token", dir / "tok"});
  EXPECT_EQ(vf.status, 2);
  EXPECT_EQ(vf.err.rfind("panic: key set unusable: ", 0), 0u) << vf.err;
  EXPECT_EQ(vf.out, "");

  // The four paths must be given, or the run would end at the missing-argument report before it
  // gets to the key set.
  auto vk = RunProgram(exe, {"-method", "verify-kavrel", "-key", dir / "k", "-asar", dir / "a",
                             "-bin", dir / "b", "-next", dir / "n"});
  EXPECT_EQ(vk.status, 2);
  EXPECT_EQ(vk.err.rfind("panic: key set unusable: ", 0), 0u) << vk.err;
}

// What each failure leaves at -new: nothing touched before the new file is
// opened, an empty file (created, or emptied of its old content) after.
TEST(CliPatch, FailuresLeaveTheNewFileAsTheFailureTableSays) {
  // An absent file and an empty one are different cases: a patch of nullopt fails when it is
  // opened, a patch of "" opens and fails with EOF. In the same way newAfter of nullopt demands
  // that no file exists, while "" demands an empty one.
  struct Case {
    const char* label;
    bool oldExists;
    std::optional<std::string> newBefore;  // nullopt: absent
    std::optional<std::string> patch;      // nullopt: absent
    std::string firstLine;                 // "{}name": that name in the scratch folder
    bool prefixOnly;                       // the platform's text follows
    std::optional<std::string> newAfter;
  } cases[] = {
      {"old file missing", false, "keep me", std::nullopt, "panic: open {}absent: ", true,
       "keep me"},
      {"old file missing, new absent", false, std::nullopt, std::nullopt,
       "panic: open {}absent: ", true, std::nullopt},
      {"patch file missing", true, "previous content", std::nullopt, "panic: open {}p: ", true, ""},
      {"patch file missing, new absent", true, std::nullopt, std::nullopt,
       "panic: open {}p: ", true, ""},
      {"bad magic", true, "previous content", "NOTBSDIFF40_____________________",
       "panic: corrupt patch", false, ""},
      {"empty patch file", true, "previous content", "", "panic: EOF", false, ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string oldPath = dir / (c.oldExists ? "old" : "absent");
    if (c.oldExists) testing_support::WriteFileBytes(oldPath, "old");
    if (c.newBefore) testing_support::WriteFileBytes(dir / "new", *c.newBefore);
    if (c.patch) testing_support::WriteFileBytes(dir / "p", *c.patch);
    auto r = RunProgram(RequiredEnv("KAVREL_CLIENT"), {"-method", "patch", "-old", oldPath, "-new",
                                                       dir / "new", "-patch", dir / "p"});
    EXPECT_EQ(r.status, 2) << c.label;
    std::string want = c.firstLine;
    if (auto pos = want.find("{}"); pos != std::string::npos) {
      // Searching from the placeholder skips the colon after "panic". In "panic: open {}absent: "
      // pos is 12 and end is 20, so the six characters "absent" are cut out and replaced by the
      // full scratch path, joined just as the argument was.
      const auto end = want.find(':', pos);
      want.replace(pos, end - pos, dir / want.substr(pos + 2, end - pos - 2));
    }
    const std::string first = r.err.substr(0, r.err.find('\n'));
    if (c.prefixOnly) {
      EXPECT_EQ(first.rfind(want, 0), 0u) << c.label << ": " << r.err;
    } else {
      EXPECT_EQ(first, want) << c.label << ": " << r.err;
    }
    // Existence is settled first and the read below is guarded by it, so a missing file gives one
    // clear failure, not a failed read as well.
    EXPECT_EQ(testing_support::FileExists(dir / "new"), c.newAfter.has_value()) << c.label;
    if (c.newAfter && testing_support::FileExists(dir / "new")) {
      EXPECT_EQ(ReadFileBytes(dir / "new"), *c.newAfter) << c.label;
    }
  }
}

// A patch made by Debian's bsdiff, applied through the command line.
TEST(CliPatch, RealPatchGivesTheNewFileByteForByte) {
  ScratchDir dir;
  const std::string fx = RequiredEnv("KC_BSPATCH_FIXTURES");
  const std::string out = dir / "ls-dir.out";
  auto r = RunProgram(RequiredEnv("KAVREL_CLIENT"), {"-method", "patch", "-old", fx + "/ls-dir.old",
                                                     "-new", out, "-patch", fx + "/ls-dir.patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // A plain truth check, so a mismatch does not print the contents of both files into the log.
  EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(fx + "/ls-dir.new"));
}

#ifndef _WIN32
// The device opens normally and refuses each write with ENOSPC, so this reaches a failure after
// the new file was opened, which the table of failures above does not cover.
TEST(CliPatch, WriteFailureIsTheStopReport) {
  const std::string fx = RequiredEnv("KC_BSPATCH_FIXTURES");
  auto r = RunProgram(RequiredEnv("KAVREL_CLIENT"),
                      {"-method", "patch", "-old", fx + "/ls-dir.old", "-new", "/dev/full",
                       "-patch", fx + "/ls-dir.patch"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "panic: write /dev/full: No space left on device");
}
#endif

}  // namespace
