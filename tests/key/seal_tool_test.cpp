// kavrel-seal run as a program.
#include <gtest/gtest.h>

#include <algorithm>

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

// release, then verify answering as the launch would.
TEST(SealTool, ReleaseThenVerify) {
  ScratchDir dir, keys;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(dir / "app.asar", "archive content");
  WriteFileBytes(dir / "kavrel", "executable content");
  RunResult r = Seal({"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin",
                      dir / "kavrel", "--out", keys.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  key::CheckAnswer a =
      key::VerifyKavrel(keytest::Keys(), keys.path(), dir / "app.asar", dir / "kavrel");
  EXPECT_TRUE(a.yes) << a.err.message();

  r = Seal({"verify", "--keyset", ks, "--key", keys.path(), "--asar", dir / "app.asar", "--bin",
            dir / "kavrel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kavrel-seal: verify: passes\n");

  WriteFileBytes(dir / "other", "changed content");
  struct Case {
    std::string keyset, keyDir, asar, bin;
    std::string err;  // the whole of stderr, or its start when it ends without "\n"
  } cases[] = {
      {ks, keys.path(), dir / "other", dir / "kavrel",
       "kavrel-seal: verify: verify asar fail...\n"},
      {ks, keys.path(), dir / "app.asar", dir / "other",
       "kavrel-seal: verify: verify bin fail...\n"},
      {ks, dir / "nokeys", dir / "app.asar", dir / "kavrel",
       "kavrel-seal: verify: open " + (dir / "nokeys")},
      {dir / "none.json", keys.path(), dir / "app.asar", dir / "kavrel",
       "kavrel-seal: verify: key set unusable: open " + (dir / "none.json")},
  };
  for (const Case& c : cases) {
    r = Seal({"verify", "--keyset", c.keyset, "--key", c.keyDir, "--asar", c.asar, "--bin", c.bin});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(SealTool, PendingMakesAVouchedPairAndReplacesAnOldOne) {
  ScratchDir dir, next;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  for (const char* content : {"version 2", "version 3, longer than the one before"}) {
    WriteFileBytes(dir / "new.asar", content);
    RunResult r =
        Seal({"pending", "--keyset", ks, "--asar", dir / "new.asar", "--out", next.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(next / "app.asar"), content);
    key::CheckAnswer a =
        key::VerifyKavrelAsar(keytest::Keys(), next / "asar.key", next / "app.asar");
    EXPECT_TRUE(a.yes) << a.err.message();
    EXPECT_FALSE(FileExists(next / "app.asar.partial"));
    EXPECT_FALSE(FileExists(next / "asar.key.partial"));
  }
}

TEST(SealTool, PendingFailuresLeaveTheFolderAsItWas) {
  ScratchDir dir, next;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(next / "app.asar", "old archive");
  WriteFileBytes(next / "asar.key", "old manifest");
  WriteFileBytes(dir / "new.asar", "new archive");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // start of stderr
  } cases[] = {
      {{"pending", "--keyset", ks, "--asar", dir / "none", "--out", next.path()}, "kavrel-seal: "},
      {{"pending", "--keyset", dir / "none.json", "--asar", dir / "new.asar", "--out", next.path()},
       "kavrel-seal: key set unusable: open "},
      {{"pending", "--keyset", ks, "--asar", dir / "new.asar", "--out", dir / "nonext"},
       "kavrel-seal: "},
  };
  for (const Case& c : cases) {
    RunResult r = Seal(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(ReadFileBytes(next / "app.asar"), "old archive");
    EXPECT_EQ(ReadFileBytes(next / "asar.key"), "old manifest");
    EXPECT_FALSE(FileExists(next / "app.asar.partial"));
    EXPECT_FALSE(FileExists(next / "asar.key.partial"));
  }
}

// CLI11 writes its help to stderr here, as it always has.
TEST(SealTool, HelpNamesEveryVerb) {
  RunResult r = Seal({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* verb : {"keygen", "manifest", "seal", "open", "release", "pending", "verify"}) {
    EXPECT_NE(r.err.find(std::string("  ") + verb), std::string::npos) << verb << "\n" << r.err;
  }
  r = Seal({"pending", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--asar"), std::string::npos) << r.err;
}

}  // namespace
