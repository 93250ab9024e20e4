// kavrel-seal's verbs with a write, flush or close that fails part way, run
// in this process (Linux: the failures come from fault_injection.cpp).
// Whatever fails, the files that were there stay whole, nothing staged is
// left behind, and stderr holds exactly one line that names the failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "fault_injection.h"
#include "key/key.h"
#include "seal_tool.h"
#include "signing.h"
#include "support/asar_writer.h"
#include "support/scratch_dir.h"
#include "test_keys.h"

namespace {

using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::FileNames;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

struct Outcome {
  int status;
  std::string err;
};

// seal::Main with stderr caught in a file.
Outcome RunSeal(const std::vector<std::string>& args, FaultPlan& plan, const std::string& errFile) {
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  int status;
  {
    ArmedFaults armed(plan);
    status = seal::Main(args);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return {status, ReadFileBytes(errFile)};
}

FaultPlan SyncFails(const std::string& path) {
  FaultPlan p;
  p.syncFails = path;
  return p;
}
FaultPlan WriteFails(const std::string& path, int after) {
  FaultPlan p;
  p.writeFails = path;
  p.failWriteAfter = after;
  return p;
}
FaultPlan CloseFails(const std::string& path) {
  FaultPlan p;
  p.closeFails = {path};
  return p;
}

FaultPlan RenameFails(const std::string& from) {
  FaultPlan p;
  p.renameFails = from;
  return p;
}

// seal::Main in a child process that ends at the plan's fault, as a run
// killed at that moment would. Returns the child's exit status.
int RunSealKilled(const std::vector<std::string>& args, FaultPlan plan) {
  plan.exitAtFault = true;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ArmedFaults armed(plan);
    ::_exit(seal::Main(args));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The canonical form, as /proc/self/fd names open files.
std::string Canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

TEST(SealToolFaults, FailuresPartWayLeaveTheOldFilesWhole) {
  ScratchDir scratch;
  const std::string dir = Canonical(scratch.path());
  const std::string ks = dir + "/ks.json", errFile = dir + "/stderr";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(dir + "/new.asar", testing_support::AppAsar("2.0.0", 300000));
  WriteFileBytes(dir + "/kavrel", "executable");
  const std::string next = dir + "/next", keys = dir + "/keys";
  std::filesystem::create_directory(next);
  std::filesystem::create_directory(keys);
  const std::string staged = "\\.partial-[0-9a-f]{16}";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    FaultPlan plan;
    std::string err;  // a regular expression for the whole of stderr
  } cases[] = {
      // The archive is copied whole; its manifest's flush fails before the
      // renames.
      {"pending: manifest not flushed",
       {"kavrel-seal", "pending", "--keyset", ks, "--asar", dir + "/new.asar", "--out", next},
       SyncFails(next + "/asar.key.partial-*"),
       "kavrel-seal: sync " + next + "/asar.key" + ": Input/output error\n"},
      {"pending: disk full in the archive copy",
       {"kavrel-seal", "pending", "--keyset", ks, "--asar", dir + "/new.asar", "--out", next},
       WriteFails(next + "/app.asar.partial-*", 1),
       "kavrel-seal: write " + next + "/app.asar" + ": No space left on device\n"},
      {"pending: manifest not closed",
       {"kavrel-seal", "pending", "--keyset", ks, "--asar", dir + "/new.asar", "--out", next},
       CloseFails(next + "/asar.key.partial-*"),
       "kavrel-seal: close " + next + "/asar.key" + ": Input/output error\n"},
      // asar.key is staged whole, bin.key fails: neither takes its name.
      {"release: bin.key not written",
       {"kavrel-seal", "release", "--keyset", ks, "--asar", dir + "/new.asar", "--bin",
        dir + "/kavrel", "--out", keys},
       WriteFails(keys + "/bin.key.partial-*", 0),
       "kavrel-seal: write " + keys + "/bin.key" + ": No space left on device\n"},
      {"seal: not flushed",
       {"kavrel-seal", "seal", "--keyset", ks, "--in", dir + "/kavrel", "--out", keys + "/sealed"},
       SyncFails(keys + "/sealed.partial-*"),
       "kavrel-seal: sync " + keys + "/sealed" + ": Input/output error\n"},
      {"keygen: not flushed",
       {"kavrel-seal", "keygen", "--out", keys + "/new-keyset.json"},
       SyncFails(keys + "/new-keyset.json.partial-*"),
       "kavrel-seal: sync " + keys + "/new-keyset.json" + ": Input/output error\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(next + "/app.asar", "old archive");
    WriteFileBytes(next + "/asar.key", "old manifest");
    WriteFileBytes(keys + "/asar.key", "old asar.key");
    WriteFileBytes(keys + "/bin.key", "old bin.key");
    WriteFileBytes(keys + "/sealed", "old sealed");
    Outcome o = RunSeal(c.args, c.plan, errFile);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(std::regex_match(o.err, std::regex(c.err))) << o.err;
    EXPECT_EQ(ReadFileBytes(next + "/app.asar"), "old archive");
    EXPECT_EQ(ReadFileBytes(next + "/asar.key"), "old manifest");
    EXPECT_EQ(FileNames(next), (std::set<std::string>{"app.asar", "asar.key"}));
    EXPECT_EQ(ReadFileBytes(keys + "/asar.key"), "old asar.key");
    EXPECT_EQ(ReadFileBytes(keys + "/bin.key"), "old bin.key");
    EXPECT_EQ(ReadFileBytes(keys + "/sealed"), "old sealed");
    EXPECT_EQ(FileNames(keys), (std::set<std::string>{"asar.key", "bin.key", "sealed"}));
  }

  // Unarmed, the same pending run goes through.
  FaultPlan none;
  Outcome o = RunSeal(cases[0].args, none, errFile);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFileBytes(next + "/app.asar") == testing_support::AppAsar("2.0.0", 300000), true);
  EXPECT_TRUE(key::VerifyKavrelAsar(keytest::Keys(), next + "/asar.key", next + "/app.asar").yes);
}

// A run killed part way: every name leads to the old file whole or the
// new one whole; only a staged file of its own may be left beside them.
TEST(SealToolFaults, RunsKilledPartWayLeaveWholeFiles) {
  ScratchDir scratch;
  const std::string dir = Canonical(scratch.path());
  const std::string ks = dir + "/ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(dir + "/new.asar", testing_support::AppAsar("2.0.0", 300000));
  WriteFileBytes(dir + "/kavrel", "executable");
  const std::string next = dir + "/next", keys = dir + "/keys";
  std::filesystem::create_directory(next);
  std::filesystem::create_directory(keys);
  const std::vector<std::string> pending = {"kavrel-seal", "pending",         "--keyset", ks,
                                            "--asar",      dir + "/new.asar", "--out",    next};
  const std::vector<std::string> release = {
      "kavrel-seal",     "release", "--keyset",      ks,      "--asar",
      dir + "/new.asar", "--bin",   dir + "/kavrel", "--out", keys};
  // Signed: the trust file and the statement go in before the manifest.
  ASSERT_FALSE(seal::MakeReleaseKey(dir + "/release.key", dir + "/release-keys.json").err);
  std::vector<std::string> signedPending = pending;
  for (const std::string& a : {std::string("--release-key"), dir + "/release.key",
                               std::string("--keys"), dir + "/release-keys.json"}) {
    signedPending.push_back(a);
  }
  const auto vouches = [](const std::string& manifest, const std::string& target) {
    return key::VerifyKavrelAsar(keytest::Keys(), manifest, target).yes;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FaultPlan plan;
    bool newArchive, newAsarKey;  // what the names lead to afterwards
  } cases[] = {
      {"pending: killed in the archive copy", pending, WriteFails(next + "/app.asar.partial-*", 1),
       false, false},
      {"pending: killed flushing the manifest", pending, SyncFails(next + "/asar.key.partial-*"),
       false, false},
      // Between the two renames: the new archive has no manifest yet, so a
      // launch finds a pair that does not match and installs nothing.
      {"pending: killed before the manifest's rename", pending,
       RenameFails(next + "/asar.key.partial-*"), true, false},
      {"signed pending: killed before the manifest's rename", signedPending,
       RenameFails(next + "/asar.key.partial-*"), true, false},
      {"signed pending: killed writing the statement", signedPending,
       WriteFails(next + "/release.json.partial-*", 0), false, false},
      {"release: killed writing asar.key", release, WriteFails(keys + "/asar.key.partial-*", 0),
       false, false},
      {"release: killed before bin.key's rename", release, RenameFails(keys + "/bin.key.partial-*"),
       false, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(next)) std::filesystem::remove(e);
    for (const auto& e : std::filesystem::directory_iterator(keys)) std::filesystem::remove(e);
    WriteFileBytes(next + "/app.asar", "old archive");
    WriteFileBytes(next + "/asar.key", "old manifest");
    WriteFileBytes(keys + "/asar.key", "old asar.key");
    WriteFileBytes(keys + "/bin.key", "old bin.key");
    EXPECT_EQ(RunSealKilled(c.args, c.plan), 137) << "not killed at the fault";
    EXPECT_EQ(ReadFileBytes(next + "/app.asar"),
              c.newArchive ? testing_support::AppAsar("2.0.0", 300000) : "old archive");
    EXPECT_EQ(ReadFileBytes(next + "/asar.key"), "old manifest");
    EXPECT_FALSE(vouches(next + "/asar.key", next + "/app.asar"));
    if (c.newAsarKey) {
      EXPECT_TRUE(vouches(keys + "/asar.key", dir + "/new.asar"));
    } else {
      EXPECT_EQ(ReadFileBytes(keys + "/asar.key"), "old asar.key");
    }
    EXPECT_EQ(ReadFileBytes(keys + "/bin.key"), "old bin.key");
    for (const std::string& d : {next, keys}) {
      for (const std::string& name : FileNames(d)) {
        EXPECT_TRUE(std::regex_match(
            name, std::regex("(app\\.asar|asar\\.key|bin\\.key|release\\.json|release-keys\\.json)"
                             "(\\.partial-[0-9a-f]{16})?")))
            << name;
      }
    }
  }

  // keygen killed while writing: no key set at the name, so a new run can
  // make one.
  const std::string set = dir + "/new-keyset.json";
  EXPECT_EQ(
      RunSealKilled({"kavrel-seal", "keygen", "--out", set}, WriteFails(set + ".partial-*", 0)),
      137);
  EXPECT_FALSE(std::filesystem::exists(set));
}

}  // namespace
