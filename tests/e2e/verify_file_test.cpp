// The protected-file command run end to end with the test as the caller: a
// token written for this test process makes it the run's rightful parent,
// one written for any other process does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "e2e/sandbox.h"
#include "key/test_keys.h"
#include "sys/file.h"
#include "sys/process.h"

namespace e2e {
namespace {

using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

enum class Token { kForThisProcess, kForAnotherProcess, kMissing, kTooShort, kDamaged };

struct VerifyFileCase {
  const char* label;
  Token token;
  std::optional<std::string> payload;  // nullopt: no protected file
  int status;
  // What stderr starts with, given the protected file's and the token's
  // paths ("" for an empty stderr). Standard output holds the payload after
  // a success and nothing otherwise.
  std::string (*errPrefix)(const std::string& in, const std::string& token);
};

std::string none(const std::string&, const std::string&) { return ""; }

std::string writeToken(const Sandbox& box, Token kind) {
  const std::string path = box / "token";
  switch (kind) {
    case Token::kForThisProcess:
      EXPECT_FALSE(key::AuthProcess(Keys(), sys::CurrentPid(), path));
      break;
    case Token::kForAnotherProcess:
      EXPECT_FALSE(key::AuthProcess(Keys(), sys::CurrentPid() + 1, path));
      break;
    case Token::kMissing:
      break;
    case Token::kTooShort:
      WriteFileBytes(path, "short token");
      break;
    case Token::kDamaged: {
      EXPECT_FALSE(key::AuthProcess(Keys(), sys::CurrentPid(), path));
      std::string bytes = ReadFileBytes(path);
      bytes[20] ^= 0x01;
      WriteFileBytes(path, bytes);
      break;
    }
  }
  return path;
}

class VerifyFileTable : public ::testing::TestWithParam<VerifyFileCase> {};

TEST_P(VerifyFileTable, Case) {
  const VerifyFileCase& c = GetParam();
  Sandbox box;
  const std::string in = box / "protected.sealed";
  if (c.payload) SealBytes(*c.payload, in);
  const std::string token = writeToken(box, c.token);
  const std::string tokenBefore = c.token == Token::kMissing ? "" : ReadFileBytes(token);

  auto r = box.VerifyFile(in, token);
  EXPECT_EQ(r.status, c.status);
  const std::string prefix = c.errPrefix(in, token);
  if (prefix.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << "stderr: " << r.err << "\nwanted: " << prefix;
    if (prefix.find("\nkavrel-client: stopped") != std::string::npos) {
      EXPECT_EQ(r.err, prefix);
    }
  }
  EXPECT_EQ(r.out, c.status == 0 && c.payload ? *c.payload : "");
  if (c.token != Token::kMissing) {
    EXPECT_EQ(ReadFileBytes(token), tokenBefore);  // only read
  }
}

std::string refused(const std::string&, const std::string&) {
  return std::string("panic: ") + kCallerRefused + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFileTable,
    ::testing::Values(
        VerifyFileCase{"binary_payload_without_line_end", Token::kForThisProcess,
                       std::string("\x00\xff\xfe\x80 no line end\r\n\xc3(", 20), 0, none},
        VerifyFileCase{"empty_payload", Token::kForThisProcess, std::string(), 0, none},
        VerifyFileCase{"large_payload", Token::kForThisProcess,
                       keytest::ToString(keytest::PatternBytes(3 << 20)), 0, none},
        // The payload is there: a broken caller check would leak it.
        VerifyFileCase{"token_for_another_process", Token::kForAnotherProcess,
                       std::string("secret"), 2, refused},
        // No protected file either: had it been opened first, the report
        // would name it instead of the token.
        VerifyFileCase{"token_missing", Token::kMissing, std::nullopt, 2,
                       [](const std::string&, const std::string& token) {
                         return "panic: open " + token + ": ";
                       }},
        VerifyFileCase{"token_too_short", Token::kTooShort, std::string("secret"), 2,
                       [](const std::string&, const std::string& token) {
                         return "panic: sealed file too short\n" +
                                StopDiagnostics("verify-file", token);
                       }},
        VerifyFileCase{"token_damaged", Token::kDamaged, std::string("secret"), 2,
                       [](const std::string&, const std::string& token) {
                         return "panic: crypto/rsa: verification error\n" +
                                StopDiagnostics("verify-file", token);
                       }},
        VerifyFileCase{
            "protected_file_missing", Token::kForThisProcess, std::nullopt, 2,
            [](const std::string& in, const std::string&) { return "panic: open " + in + ": "; }}),
    [](const auto& tc) { return std::string(tc.param.label); });

// Kavrel may stop reading before the payload comes; the run still ends well.
TEST(VerifyFile, ReaderGoneBeforeThePayloadStillEndsWithStatusZero) {
  Sandbox box;
  const std::string in = box / "protected.sealed";
  SealBytes(keytest::ToString(keytest::PatternBytes(1 << 20)), in);
  const std::string token = writeToken(box, Token::kForThisProcess);
  testing_support::RunOptions options;
  options.stdoutReaderGone = true;
  auto r = testing_support::RunProgram(
      box.client, {"-method", "verify-file", "-in", in, "-token", token}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A protected file that a 32-bit process cannot hold is a stop report, never
// a crash or a payload. Each file starts with a valid sealed file and is
// made sparse beyond it: a reader that took the size modulo 2^32 would stop
// right after the sealed part of the 4 GiB + N one and print its payload.
TEST(VerifyFile, FileBeyond32BitMemoryIsAStopReport) {
  if (sizeof(void*) > 4) GTEST_SKIP() << "a 64-bit process can hold these files";
  Sandbox box;
  const std::string in = box / "protected.sealed";
  const std::string token = writeToken(box, Token::kForThisProcess);
  SealBytes("secret", in);
  const std::uint64_t sealedSize = ReadFileBytes(in).size();
  for (std::uint64_t size : {std::uint64_t{3} << 30, (std::uint64_t{4} << 30) + sealedSize}) {
    SCOPED_TRACE(size);
    testing_support::ExtendSparse(in, size);
    auto r = box.VerifyFile(in, token);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("panic: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A token path that holds what could forge a report line, as a real file
// name. Linux: a quote and a line feed followed by a panic line of its own;
// Windows names can hold neither, so the separators U+2028, the override
// U+202E and the C1 control U+009B.
TEST(VerifyFile, TokenNamesCannotForgeReportLines) {
#ifdef _WIN32
  const std::string hostile = "\xe2\x80\xa8\xe2\x80\xae\xc2\x9b";
  const std::string inLine = "\\u{2028}\\u{202e}\\u{9b}";
  const std::string inQuotes = inLine;
#else
  const std::string hostile = "\"q\npanic: forged";
  const std::string inLine = "\"q\\u{a}panic: forged";  // a quote ends no field there
  const std::string inQuotes = "\\u{22}q\\u{a}panic: forged";
#endif
  Sandbox box;
  const std::string in = box / "protected.sealed";
  SealBytes("secret", in);

  // Too short: the message names no file, so the file line does.
  const std::string shortToken = box / ("short" + hostile);
  {
    auto [f, err] = sys::File::CreateTruncate(shortToken);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(f.WriteAll("short token", 11));
    ASSERT_FALSE(f.Close());
  }
  auto r = box.VerifyFile(in, shortToken);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "panic: sealed file too short\n\nkavrel-client: stopped, method=\"verify-file\"\n"
            "kavrel-client: file=\"" +
                (box / "short") + inQuotes + "\"\n");

  // Missing: the first line names it, and the report has its three lines.
  const std::string missing = box / ("missing" + hostile);
  r = box.VerifyFile(in, missing);
  EXPECT_EQ(r.status, 2);
  const std::string first = "panic: open " + (box / "missing") + inLine + ": ";
  EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  EXPECT_NE(r.err.find("\n\nkavrel-client: stopped, method=\"verify-file\"\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace e2e
