// kavrel-seal run as a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <regex>
#include "key/envelope.h"
#include "key/key.h"
#include "key/statement.h"
#include "key/trust.h"
#include "support/asar_writer.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "sys/file.h"
#include "sys/path.h"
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

// The names in a folder: what a run left behind, staged files included.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
    names.insert(e.path().filename().u8string());
  }
  return names;
}

// One line on stderr that starts with `start`.
void ExpectOneLine(const RunResult& r, const std::string& start) {
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n') << r.err;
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
  EXPECT_EQ(r.err, "kavrel-seal: keygen: " + ks + " exists; a key set is never overwritten\n");
  EXPECT_EQ(ReadFileBytes(ks), before);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"ks.json"});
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
       "kavrel-seal: open " + (dir / "bad") + ": " + key::kAuthFailure},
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
  WriteFileBytes(dir / "app.asar", testing_support::AppAsar("1.0.0"));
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
       "kavrel-seal: verify: verify asar fail... (" + (dir / "other") + " is not the file "},
      {ks, keys.path(), dir / "app.asar", dir / "other",
       "kavrel-seal: verify: verify bin fail... (" + (dir / "other") + " is not the file "},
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
  struct Case {
    std::string archive;
    std::vector<std::string> extra;
    std::string out;
  } cases[] = {
      {testing_support::AppAsar("2.0.0"), {}, "kavrel-seal: pending: app.asar version 2.0.0\n"},
      {testing_support::AppAsar("3.0.0-rc.1+b7", 5000),
       {},
       "kavrel-seal: pending: app.asar version 3.0.0-rc.1+b7\n"},
      {"not an archive",
       {"--allow-no-version"},
       "kavrel-seal: pending: app.asar without a version (not an asar archive)\n"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(dir / "new.asar", c.archive);
    std::vector<std::string> args = {"pending",        "--keyset", ks,         "--asar",
                                     dir / "new.asar", "--out",    next.path()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Seal(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFileBytes(next / "app.asar") == c.archive, true);
    key::CheckAnswer a =
        key::VerifyKavrelAsar(keytest::Keys(), next / "asar.key", next / "app.asar");
    EXPECT_TRUE(a.yes) << a.err.message();
    EXPECT_EQ(Names(next.path()), (std::set<std::string>{"app.asar", "asar.key"}));
  }
}

// release says which version it vouches for, and vouches without one too.
TEST(SealTool, ReleasePrintsTheVersion) {
  ScratchDir dir, keys;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(dir / "kavrel", "executable content");
  struct Case {
    std::string archive, out;
  } cases[] = {
      {testing_support::AppAsar("1.4.2"), "kavrel-seal: release: app.asar version 1.4.2\n"},
      {testing_support::MakeAsar({{"main.js", "1"}}),
       "kavrel-seal: release: app.asar without a version (no package.json at the archive's "
       "root)\n"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(dir / "app.asar", c.archive);
    RunResult r = Seal({"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin",
                        dir / "kavrel", "--out", keys.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(
        key::VerifyKavrel(keytest::Keys(), keys.path(), dir / "app.asar", dir / "kavrel").yes);
  }
}

// What the publisher's docs do: output folders that do not exist yet.
TEST(SealTool, ReleaseAndPendingMakeTheirMissingFolders) {
  ScratchDir dir;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(dir / "app.asar", testing_support::AppAsar("1.0.0"));
  WriteFileBytes(dir / "kavrel", "executable content");
  const std::string keys = dir / "dist/unpacked/keys", next = dir / "update/next";
  RunResult r = Seal({"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin",
                      dir / "kavrel", "--out", keys});
  ASSERT_EQ(r.status, 0) << r.err;
  key::CheckAnswer a = key::VerifyKavrel(keytest::Keys(), keys, dir / "app.asar", dir / "kavrel");
  EXPECT_TRUE(a.yes) << a.err.message();
  EXPECT_EQ(Names(keys), (std::set<std::string>{"asar.key", "bin.key"}));

  r = Seal(
      {"pending", "--keyset", ks, "--asar", dir / "app.asar", "--out", next, "--allow-no-version"});
  ASSERT_EQ(r.status, 0) << r.err;
  a = key::VerifyKavrelAsar(keytest::Keys(), next + "/asar.key", next + "/app.asar");
  EXPECT_TRUE(a.yes) << a.err.message();
  EXPECT_EQ(Names(next), (std::set<std::string>{"app.asar", "asar.key"}));

  // A folder that cannot be made: a file is in the way.
  const std::vector<std::string> inTheWay[] = {
      {"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin", dir / "kavrel", "--out",
       dir / "kavrel/keys"},
      {"pending", "--keyset", ks, "--asar", dir / "app.asar", "--out", dir / "kavrel/keys",
       "--allow-no-version"},
  };
  for (const auto& args : inTheWay) {
    r = Seal(args);
    EXPECT_EQ(r.status, 2) << args[0];
    ExpectOneLine(r, "kavrel-seal: mkdir " + (dir / "kavrel/keys") + ": ");
    EXPECT_EQ(ReadFileBytes(dir / "kavrel"), "executable content");
  }
}

// Written files replace the old ones whole, and only once they are complete.
TEST(SealTool, OutputsReplaceOldFilesWhole) {
  ScratchDir dir, keys;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(dir / "app.asar", testing_support::AppAsar("1.0.0"));
  WriteFileBytes(dir / "kavrel", "executable content");
  // Old files longer than the new ones: an in-place write would leave a tail.
  const std::string old(100000, 'o');
  WriteFileBytes(keys / "asar.key", old);
  WriteFileBytes(keys / "bin.key", old);
  WriteFileBytes(dir / "sealed", old);
  RunResult r = Seal({"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin",
                      dir / "kavrel", "--out", keys.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      key::VerifyKavrel(keytest::Keys(), keys.path(), dir / "app.asar", dir / "kavrel").yes);
  EXPECT_EQ(Names(keys.path()), (std::set<std::string>{"asar.key", "bin.key"}));
  r = Seal({"seal", "--keyset", ks, "--in", dir / "kavrel", "--out", dir / "sealed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(key::VerifyFile(keytest::Keys(), dir / "sealed").value,
            keytest::ToBytes("executable content"));

  // A target that cannot be read: the old manifests stay, both of them.
  WriteFileBytes(keys / "asar.key", "old asar.key");
  WriteFileBytes(keys / "bin.key", "old bin.key");
  r = Seal({"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin", dir / "none", "--out",
            keys.path()});
  EXPECT_EQ(r.status, 2);
  ExpectOneLine(r, "kavrel-seal: open " + (dir / "none") + ": ");
  EXPECT_EQ(ReadFileBytes(keys / "asar.key"), "old asar.key");
  EXPECT_EQ(ReadFileBytes(keys / "bin.key"), "old bin.key");
  EXPECT_EQ(Names(keys.path()), (std::set<std::string>{"asar.key", "bin.key"}));
}

// Failures before anything is written. The failures between the copy and
// the renames are in seal_tool_fault_test.cpp (Linux).
TEST(SealTool, PendingRefusalsLeaveTheFolderAsItWas) {
  ScratchDir dir, next;
  const std::string ks = dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(next / "app.asar", "old archive");
  WriteFileBytes(next / "asar.key", "old manifest");
  WriteFileBytes(dir / "new.asar", "new archive");
  WriteFileBytes(dir / "unpacked.asar",
                 testing_support::AsarWithHeader(
                     R"({"files":{"package.json":{"size":2,"unpacked":true}}})", ""));
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of the one line on stderr
  } cases[] = {
      {{"pending", "--keyset", ks, "--asar", dir / "none", "--out", next.path()},
#ifdef _WIN32
       "kavrel-seal: GetFileAttributesEx " + (dir / "none") + ": "},
#else
       "kavrel-seal: stat " + (dir / "none") + ": "},
#endif
      {{"pending", "--keyset", dir / "none.json", "--asar", dir / "new.asar", "--out", next.path()},
       "kavrel-seal: key set unusable: open " + (dir / "none.json") + ": "},
      // A launch would not install it over a release with a version.
      {{"pending", "--keyset", ks, "--asar", dir / "new.asar", "--out", next.path()},
       "kavrel-seal: pending: " + (dir / "new.asar") +
           " has no version (not an asar archive); a launch would not install it over a "
           "release that has one (--allow-no-version makes the pair all the same)\n"},
      {{"pending", "--keyset", ks, "--asar", dir / "unpacked.asar", "--out", next.path()},
       "kavrel-seal: pending: " + (dir / "unpacked.asar") +
           " has no version (package.json is unpacked: its bytes are outside the archive); "},
  };
  for (const Case& c : cases) {
    RunResult r = Seal(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    ExpectOneLine(r, c.err);
    EXPECT_EQ(ReadFileBytes(next / "app.asar"), "old archive");
    EXPECT_EQ(ReadFileBytes(next / "asar.key"), "old manifest");
    EXPECT_EQ(Names(next.path()), (std::set<std::string>{"app.asar", "asar.key"}));
  }
}

// An output that would replace one of the verb's inputs (the key set
// included) is refused before anything is written: by its name, another
// spelling or another link to the file.
TEST(SealTool, RefusesAnOutputThatIsAnInput) {
  ScratchDir dir;
  const std::string ks = dir / "ks.json", in = dir / "in", bin = dir / "bin", keys = dir / "keys";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output, flag, input;  // what the message names
  } cases[] = {
      {"seal: --out is --in", {"seal", "--keyset", ks, "--in", in, "--out", in}, in, "--in", in},
      {"seal: --out is a link to the key set",
       {"seal", "--keyset", ks, "--in", in, "--out", dir / "ks-link"},
       dir / "ks-link",
       "--keyset",
       ks},
      {"manifest: --out spells --in otherwise",
       {"manifest", "--keyset", ks, "--in", in, "--out", dir.path() + "/./in"},
       dir.path() + "/./in",
       "--in",
       in},
      {"manifest: --out is the key set",
       {"manifest", "--keyset", ks, "--in", in, "--out", ks},
       ks,
       "--keyset",
       ks},
      {"release: --asar is in the folder",
       {"release", "--keyset", ks, "--asar", keys + "/asar.key", "--bin", bin, "--out", keys},
       sys::JoinPath({keys, "asar.key"}),
       "--asar",
       keys + "/asar.key"},
      {"release: the key set is in the folder",
       {"release", "--keyset", keys + "/bin.key", "--asar", in, "--bin", bin, "--out", keys},
       sys::JoinPath({keys, "bin.key"}),
       "--keyset",
       keys + "/bin.key"},
      {"pending: the key set is in the folder",
       {"pending", "--keyset", keys + "/asar.key", "--asar", in, "--out", keys,
        "--allow-no-version"},
       sys::JoinPath({keys, "asar.key"}),
       "--keyset",
       keys + "/asar.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(std::filesystem::u8path(keys));
    std::filesystem::create_directory(std::filesystem::u8path(keys));
    WriteFileBytes(ks, keytest::KeySetJson());
    WriteFileBytes(in, "input");
    WriteFileBytes(bin, "executable");
    WriteFileBytes(keys + "/asar.key", keytest::KeySetJson());
    WriteFileBytes(keys + "/bin.key", keytest::KeySetJson());
    std::filesystem::remove(std::filesystem::u8path(dir / "ks-link"));
    ASSERT_FALSE(sys::LinkFile(ks, dir / "ks-link"));
    const std::set<std::string> before = Names(dir.path()), beforeKeys = Names(keys);
    RunResult r = Seal(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "kavrel-seal: " + c.args[0] + ": " + c.output + " is the same file as " +
                         c.flag + " " + c.input + "; an output never replaces an input\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFileBytes(ks), keytest::KeySetJson());
    EXPECT_EQ(ReadFileBytes(in), "input");
    EXPECT_EQ(ReadFileBytes(keys + "/asar.key"), keytest::KeySetJson());
    EXPECT_EQ(ReadFileBytes(keys + "/bin.key"), keytest::KeySetJson());
    EXPECT_EQ(Names(dir.path()), before);
    EXPECT_EQ(Names(keys), beforeKeys);
  }
}

// A misspelt word, a missing folder, swapped files, a failed check or
// another key set: each named in the message, with its likely cause.
TEST(SealTool, MessagesNameTheWordOrFileAtFault) {
  ScratchDir dir;
  const std::string ks = dir / "ks.json", other = dir / "other.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  ASSERT_EQ(Seal({"keygen", "--out", other}).status, 0);
  WriteFileBytes(dir / "app.asar", testing_support::AppAsar("1.0.0"));
  WriteFileBytes(dir / "kavrel", "executable content");
  WriteFileBytes(dir / "payload", "payload");
  ASSERT_EQ(
      Seal({"seal", "--keyset", ks, "--in", dir / "payload", "--out", dir / "p.sealed"}).status, 0);
  ASSERT_EQ(Seal({"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin", dir / "kavrel",
                  "--out", dir / "keys"})
                .status,
            0);
  WriteFileBytes(dir / "changed.asar", testing_support::AppAsar("1.0.1"));
  const std::string missing = dir / "missing";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of stderr
  } cases[] = {
      {{"relase", "--keyset", ks},
       2,
       "kavrel-seal: unknown verb \"relase\"; the verbs are keygen, manifest, seal, open, release, "
       "pending, whole, verify, diff, publish, release-key, rotate-key, refresh\n"},
      {{"keygen", "--ouput", dir / "k.json"},
       2,
       "kavrel-seal: keygen: unknown option --ouput; its options are --help, --out\n"},
      {{"seal", "--key-set", ks, "--in", dir / "payload", "--out", dir / "x"},
       2,
       "kavrel-seal: seal: unknown option --key-set; its options are --help, --keyset, --in, "
       "--out\n"},
      {{"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin", dir / "kavrel",
        "--out=" + (dir / "k2"), "--allow-no-versoin"},
       2,
       "kavrel-seal: release: unknown option --allow-no-versoin; its options are --help, "
       "--keyset, --asar, --bin, --out, --allow-no-version, --keys\n"},
      {{"keygen", "--out", missing + "/k.json"},
       2,
       "kavrel-seal: cannot write " + missing + "/k.json: its folder " + missing +
           " does not exist\n"},
      {{"seal", "--keyset", ks, "--in", dir / "payload", "--out", missing + "/p.sealed"},
       2,
       "kavrel-seal: cannot write " + missing + "/p.sealed: its folder " + missing +
           " does not exist\n"},
      {{"manifest", "--keyset", ks, "--in", dir / "app.asar", "--out", missing + "/asar.key"},
       2,
       "kavrel-seal: cannot write " + missing + "/asar.key: its folder " + missing +
           " does not exist\n"},
      {{"release", "--keyset", ks, "--asar", dir / "kavrel", "--bin", dir / "app.asar", "--out",
        dir / "swapped"},
       2,
       "kavrel-seal: release: --asar " + (dir / "kavrel") +
           " is not an asar archive (--asar and --bin swapped?); --allow-no-version releases it "
           "all the same\n"},
      {{"verify", "--keyset", ks, "--key", dir / "keys", "--asar", dir / "changed.asar", "--bin",
        dir / "kavrel"},
       1,
       "kavrel-seal: verify: verify asar fail... (" + (dir / "changed.asar") + " is not the file " +
           sys::JoinPath({dir / "keys", "asar.key"}) +
           " vouches for: changed after the release, or released with another key set)\n"},
      {{"verify", "--keyset", ks, "--key", dir / "keys", "--asar", dir / "app.asar", "--bin",
        dir / "payload"},
       1,
       "kavrel-seal: verify: verify bin fail... (" + (dir / "payload") + " is not the file " +
           sys::JoinPath({dir / "keys", "bin.key"}) +
           " vouches for: changed after the release (fuses flipped or code signed after it), or "
           "released with another key set)\n"},
      {{"verify", "--keyset", other, "--key", dir / "keys", "--asar", dir / "app.asar", "--bin",
        dir / "kavrel"},
       1,
       "kavrel-seal: verify: crypto/rsa: verification error (" +
           sys::JoinPath({dir / "keys", "asar.key"}) +
           ": damaged, cut short, or made with another key set than --keyset)\n"},
      {{"open", "--keyset", other, "--in", dir / "p.sealed"},
       2,
       "kavrel-seal: open " + (dir / "p.sealed") +
           ": cipher: message authentication failed (damaged, not sealed, or sealed with another "
           "key set than " +
           other + ")\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Seal(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_FALSE(FileExists(missing));
  EXPECT_FALSE(FileExists(dir / "swapped"));
  EXPECT_FALSE(FileExists(dir / "k2"));
  // Nothing staged was left beside the outputs.
  for (const std::string& name : Names(dir.path())) {
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
  // Swapped on purpose, all the same.
  RunResult r = Seal({"release", "--keyset", ks, "--asar", dir / "kavrel", "--bin",
                      dir / "app.asar", "--out", dir / "swapped", "--allow-no-version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kavrel-seal: release: app.asar without a version (not an asar archive)\n");
}

std::string Sha(const std::string& bytes) {
  key::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest().value;
}

// release-key makes an owner-only key and a trust file of one root that
// lists it; neither is ever overwritten. rotate-key adds the next root.
TEST(SealTool, ReleaseKeyAndRotateKey) {
  ScratchDir dir;
  const std::string k = dir / "release.key", t = dir / "release-keys.json";
  RunResult r = Seal({"release-key", "--out", k, "--keys", t});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.out, m, std::regex("^kavrel-seal: release-key: key id ([0-9a-f]{64})\n")))
      << r.out;
  const std::string pem = ReadFileBytes(k);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(r.out.find(pem.substr(28, 20)), std::string::npos) << "the key was printed";
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(k.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto trust = key::ParseTrustFile(keytest::ToBytes(ReadFileBytes(t)));
  ASSERT_FALSE(trust.err) << trust.err.message();
  ASSERT_EQ(trust.value.roots.size(), 1u);
  ASSERT_EQ(trust.value.last().keys.size(), 1u);
  EXPECT_EQ(trust.value.last().keys[0].keyId, m[1].str());
  const std::string trustBytes = ReadFileBytes(t);

  const std::string k2 = dir / "new.key";
  ASSERT_EQ(Seal({"release-key", "--out", k2, "--keys", dir / "new-keys.json"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of stderr
  } cases[] = {
      {{"release-key", "--out", k, "--keys", dir / "other.json"},
       "kavrel-seal: release-key: " + k + " exists; a private key is never overwritten\n"},
      {{"release-key", "--out", dir / "other.key", "--keys", t},
       "kavrel-seal: release-key: " + t + " exists; a trust file is never overwritten\n"},
      {{"rotate-key", "--keys", t, "--release-key", k, "--new-key", k},
       "kavrel-seal: rotate-key: --new-key " + k + " is the same key as --release-key\n"},
      {{"rotate-key", "--keys", t, "--release-key", k2, "--new-key", k},
       "kavrel-seal: rotate-key: --release-key " + k2 + " (key "},
      {{"rotate-key", "--keys", k, "--release-key", k, "--new-key", k2},
       "kavrel-seal: rotate-key: --keys " + k + " is a private key, not a trust file"},
      {{"rotate-key", "--keys", t, "--release-key", t, "--new-key", k2},
       "kavrel-seal: rotate-key: --release-key " + t + " is not a private key"},
  };
  for (const Case& c : cases) {
    r = Seal(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    ExpectOneLine(r, c.err);
    EXPECT_EQ(ReadFileBytes(k), pem);
    EXPECT_EQ(ReadFileBytes(t), trustBytes);
  }
  EXPECT_FALSE(FileExists(dir / "other.json"));
  EXPECT_FALSE(FileExists(dir / "other.key"));

  r = Seal({"rotate-key", "--keys", t, "--release-key", k, "--new-key", k2});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kavrel-seal: rotate-key: " + t + " root 2 trusts --new-key " + k2 +
                       " alone; sign with it from now on\n");
  auto advanced = key::AdvanceTrust(trust.value.last(), keytest::ToBytes(ReadFileBytes(t)));
  ASSERT_FALSE(advanced.err) << advanced.err.message();
  EXPECT_EQ(advanced.value.current.version, 2u);
  for (const std::string& name : Names(dir.path())) {
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

// release --keys provisions the installation's trust file; pending signs
// its pair; and neither lets the private key into what ships.
TEST(SealTool, SignedReleaseAndPendingNeverShipThePrivateKey) {
  ScratchDir dir;
  const std::string ks = dir / "ks.json", k = dir / "release.key", t = dir / "release-keys.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  ASSERT_EQ(Seal({"release-key", "--out", k, "--keys", t}).status, 0);
  WriteFileBytes(dir / "app.asar", testing_support::AppAsar("1.2.0"));
  WriteFileBytes(dir / "kavrel", "executable content");
  RunResult r = Seal({"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin",
                      dir / "kavrel", "--out", dir / "keys", "--keys", t});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(dir / "keys"),
            (std::set<std::string>{"asar.key", "bin.key", "release-keys.json"}));
  EXPECT_EQ(ReadFileBytes(dir / "keys/release-keys.json"), ReadFileBytes(t));

  struct Pending {
    std::vector<std::string> extra;
    std::vector<std::string> channels;
  } pendings[] = {{{}, {"latest"}},
                  {{"--channel", "beta", "--channel", "latest"}, {"beta", "latest"}}};
  for (const Pending& c : pendings) {
    std::vector<std::string> args = {
        "pending",       "--keyset", ks,       "--asar", dir / "app.asar", "--out", dir / "next",
        "--release-key", k,          "--keys", t};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    r = Seal(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Names(dir / "next"),
              (std::set<std::string>{"app.asar", "asar.key", "release.json", "release-keys.json"}));
    EXPECT_EQ(ReadFileBytes(dir / "next/release-keys.json"), ReadFileBytes(t));
    auto trust = key::ParseTrustFile(keytest::ToBytes(ReadFileBytes(t)));
    auto env = key::ParseEnvelope(keytest::ToBytes(ReadFileBytes(dir / "next/release.json")));
    ASSERT_FALSE(env.err);
    EXPECT_TRUE(key::VerifyEnvelope(env.value, key::kReleasePayloadType, trust.value.last().keys));
    auto st = key::ParseStatement(env.value.payload);
    ASSERT_FALSE(st.err) << st.err.message();
    EXPECT_EQ(st.value.version, "1.2.0");
    EXPECT_EQ(st.value.channels, c.channels);
    EXPECT_EQ(st.value.archiveSize, ReadFileBytes(dir / "next/app.asar").size());
    EXPECT_EQ(st.value.archiveSha256, Sha(ReadFileBytes(dir / "next/app.asar")));
    EXPECT_EQ(st.value.manifestSha256, Sha(ReadFileBytes(dir / "next/asar.key")));
    EXPECT_TRUE(
        key::VerifyKavrelAsar(keytest::Keys(), dir / "next/asar.key", dir / "next/app.asar").yes);
  }

  // The private key where it would ship.
  const std::string out = dir / "out";
  std::filesystem::create_directories(std::filesystem::u8path(out));
  const std::string inside = out + "/release.key";
  WriteFileBytes(inside, ReadFileBytes(k));
  const std::string packed = dir / "packed.asar";
  // Packed with Windows line ends: the key's text is still found.
  std::string crlf;
  for (char ch : ReadFileBytes(k)) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  WriteFileBytes(
      packed, testing_support::MakeAsar({{"package.json", "{\"name\":\"k\",\"version\":\"1.3.0\"}"},
                                         {"config/release.key", crlf}}));
  const std::vector<std::string> pendingTo = {"pending", "--keyset", ks, "--out", out};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the start of the one line on stderr
  } cases[] = {
      {"release: the private key as --keys",
       {"release", "--keyset", ks, "--asar", dir / "app.asar", "--bin", dir / "kavrel", "--out",
        out, "--keys", k},
       "kavrel-seal: release: --keys " + k + " is a private key, not a trust file"},
      {"pending: the private key as --keys",
       {"pending", "--keyset", ks, "--asar", dir / "app.asar", "--out", out, "--release-key", k,
        "--keys", k},
       "kavrel-seal: pending: --keys " + k + " is a private key, not a trust file"},
      {"pending: --release-key inside --out",
       {"pending", "--keyset", ks, "--asar", dir / "app.asar", "--out", out, "--release-key",
        inside, "--keys", t},
       "kavrel-seal: pending: --release-key " + inside + " is inside --out " + out},
      {"pending: an archive that holds the key",
       {"pending", "--keyset", ks, "--asar", packed, "--out", out, "--release-key", k, "--keys", t},
       "kavrel-seal: pending: --asar " + packed + " holds the release key's private key"},
      {"pending: a key without its trust file",
       {"pending", "--keyset", ks, "--asar", dir / "app.asar", "--out", out, "--release-key", k},
       "kavrel-seal: pending: --release-key and --keys go together"},
      {"publish: --release-key inside --out",
       {"publish", "--keyset", ks, "--asar", dir / "app.asar", "--channel", "latest", "--out", out,
        "--release-key", inside, "--keys", t},
       "kavrel-seal: publish: --release-key " + inside + " is inside --out " + out},
      {"publish: an archive that holds the key",
       {"publish", "--keyset", ks, "--asar", packed, "--channel", "latest", "--out", out,
        "--release-key", k, "--keys", t},
       "kavrel-seal: publish: --asar " + packed + " holds the release key's private key"},
      {"publish: unsigned unless asked",
       {"publish", "--keyset", ks, "--asar", dir / "app.asar", "--channel", "latest", "--out", out},
       "kavrel-seal: publish: a signed feed needs --release-key and --keys"},
      {"refresh: --release-key inside --out",
       {"refresh", "--release-key", inside, "--out", out, "--channel", "latest"},
       "kavrel-seal: refresh: --release-key " + inside + " is inside --out " + out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = Seal(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    ExpectOneLine(r, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Names(out), std::set<std::string>{"release.key"});
  }
}

}  // namespace
