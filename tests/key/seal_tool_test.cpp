// kavrel-seal run as a program.
#include <gtest/gtest.h>

#include "key/key.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "test_keys.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

RunResult Seal(const std::vector<std::string>& args) {
  return RunProgram(RequiredEnv("KAVREL_SEAL"), args);
}

TEST(SealTool, KeygenMakesAUsableSetAndNeverOverwrites) {
  ScratchDir dir;
  const std::string ks = dir / "ks.json";
  RunResult r = Seal({"keygen", "--out", ks});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(key::LoadKeySet(ks).Usable(key::KeyUse::kAll));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(ks.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  const std::string before = ReadFileBytes(ks);
  r = Seal({"keygen", "--out", ks});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("kavrel-seal: open " + ks + ": ", 0), 0u) << r.err;
  EXPECT_EQ(ReadFileBytes(ks), before);
}

TEST(SealTool, SealManifestAndOpen) {
  ScratchDir dir;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  // Bytes a text-mode stream would change.
  const std::string payload = std::string("a\r\nb\nc\x1a\0\xff", 9) + std::string(3000, '\n');
  WriteFileBytes(dir / "payload", payload);
  RunResult r = Seal({"seal", "--keyset", ks, "--in", dir / "payload", "--out", dir / "sealed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "sealed").size(), payload.size() + 300);
  EXPECT_EQ(key::VerifyFile(keytest::Keys(), dir / "sealed").value, keytest::ToBytes(payload));

  r = Seal({"open", "--keyset", ks, "--in", dir / "sealed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == payload) << "stdout differs from the payload";

  WriteFileBytes(dir / "app.asar", "archive content");
  r = Seal({"manifest", "--keyset", ks, "--in", dir / "app.asar", "--out", dir / "asar.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  key::CheckAnswer a = key::VerifyKavrelAsar(keytest::Keys(), dir / "asar.key", dir / "app.asar");
  EXPECT_TRUE(a.yes) << a.err.message();
}

TEST(SealTool, Failures) {
  ScratchDir dir;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  std::string sealed(400, 'x');
  WriteFileBytes(dir / "bad", sealed);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // start of stderr
  } cases[] = {
      {{"open", "--keyset", ks, "--in", dir / "bad"},
       std::string("kavrel-seal: ") + key::kAuthFailure + "\n"},
      {{"open", "--keyset", dir / "none.json", "--in", dir / "bad"},
       "kavrel-seal: key set unusable: open " + (dir / "none.json")},
      {{"seal", "--keyset", ks, "--in", dir / "none", "--out", dir / "o"},
       "kavrel-seal: open " + (dir / "none")},
      {{"seal", "--keyset", ks, "--in", dir / "bad"}, ""},
      {{}, ""},
      {{"frobnicate"}, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Seal(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(FileExists(dir / "o"));
}

}  // namespace
