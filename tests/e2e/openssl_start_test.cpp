// Runs that use no key never start OpenSSL: patch, help, option errors,
// missing and unknown methods. The client runs as kc-openssl-probe, which
// counts OpenSSL's allocations, with a usable key set beside it as it ships;
// the key-using methods show that the count sees a start.
#include <gtest/gtest.h>

#include "e2e/sandbox.h"
#include "key/test_keys.h"

namespace e2e {
namespace {

using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

TEST(OpenSslStart, OnlyKeyUsingMethodsStartIt) {
  ScratchDir dir;
  const std::string probe = dir / (std::string("kc-openssl-probe") + kExeSuffix);
  CopyProgram(RequiredEnv("KC_OPENSSL_PROBE"), probe);
  WriteFileBytes(dir / key::kKeySetFileName, keytest::KeySetJson());
  const std::string fx = RequiredEnv("KC_BSPATCH_FIXTURES");

  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    bool starts;
  } cases[] = {
      {"patch applied",
       {"-method", "patch", "-old", fx + "/ls-dir.old", "-new", dir / "new", "-patch",
        fx + "/ls-dir.patch"},
       0,
       false},
      {"patch failing",
       {"-method", "patch", "-old", dir / "absent", "-new", dir / "n", "-patch", dir / "p"},
       2,
       false},
      {"help", {"-h"}, 2, false},
      {"option error", {"-x"}, 2, false},
      {"no method", {}, 2, false},
      {"unknown method", {"-method", "Patch"}, 0, false},
      {"verify-file",
       {"-method", "verify-file", "-in", dir / "in", "-token", dir / "token"},
       2,
       true},
      {"verify-kavrel",
       {"-method", "verify-kavrel", "-key", dir / "keys", "-asar", dir / "a", "-bin", dir / "b",
        "-next", dir / "next"},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {dir / "count"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(probe, args);
    ASSERT_EQ(r.status, c.status) << r.err;
    // A key set problem would also keep OpenSSL asleep; the key-using runs
    // must get past the key set.
    EXPECT_EQ(r.err.find("key set unusable"), std::string::npos) << r.err;
    const std::string count = ReadFileBytes(dir / "count");
    if (c.starts) {
      EXPECT_NE(count, "0");
    } else {
      EXPECT_EQ(count, "0");
    }
  }
  EXPECT_TRUE(ReadFileBytes(dir / "new") == ReadFileBytes(fx + "/ls-dir.new"));
}

}  // namespace
}  // namespace e2e
