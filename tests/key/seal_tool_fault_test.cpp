// kavrel-seal's verbs with a write, flush or close that fails part way, run
// in this process (Linux: the failures come from fault_injection.cpp).
// Whatever fails, the files that were there stay whole, nothing staged is
// left behind, and stderr holds exactly one line that names the failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "fault_injection.h"
#include "key/key.h"
#include "seal_tool.h"
#include "support/scratch_dir.h"
#include "test_keys.h"

namespace {

using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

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

// The canonical form, as /proc/self/fd names open files.
std::string Canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

TEST(SealToolFaults, FailuresPartWayLeaveTheOldFilesWhole) {
  ScratchDir scratch;
  const std::string dir = Canonical(scratch.path());
  const std::string ks = dir + "/ks.json", errFile = dir + "/stderr";
  WriteFileBytes(ks, keytest::KeySetJson());
  WriteFileBytes(dir + "/new.asar", std::string(300000, 'n'));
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
       "kavrel-seal: sync " + next + "/asar.key" + staged + ": Input/output error\n"},
      {"pending: disk full in the archive copy",
       {"kavrel-seal", "pending", "--keyset", ks, "--asar", dir + "/new.asar", "--out", next},
       WriteFails(next + "/app.asar.partial-*", 1),
       "kavrel-seal: write " + next + "/app.asar" + staged + ": No space left on device\n"},
      {"pending: manifest not closed",
       {"kavrel-seal", "pending", "--keyset", ks, "--asar", dir + "/new.asar", "--out", next},
       CloseFails(next + "/asar.key.partial-*"),
       "kavrel-seal: close " + next + "/asar.key" + staged + ": Input/output error\n"},
      // asar.key is staged whole, bin.key fails: neither takes its name.
      {"release: bin.key not written",
       {"kavrel-seal", "release", "--keyset", ks, "--asar", dir + "/new.asar", "--bin",
        dir + "/kavrel", "--out", keys},
       WriteFails(keys + "/bin.key.partial-*", 0),
       "kavrel-seal: write " + keys + "/bin.key" + staged + ": No space left on device\n"},
      {"seal: not flushed",
       {"kavrel-seal", "seal", "--keyset", ks, "--in", dir + "/kavrel", "--out", keys + "/sealed"},
       SyncFails(keys + "/sealed.partial-*"),
       "kavrel-seal: sync " + keys + "/sealed" + staged + ": Input/output error\n"},
      {"keygen: not flushed",
       {"kavrel-seal", "keygen", "--out", keys + "/new-keyset.json"},
       SyncFails(keys + "/new-keyset.json.partial-*"),
       "kavrel-seal: sync " + keys + "/new-keyset.json" + staged + ": Input/output error\n"},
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
    EXPECT_EQ(Names(next), (std::set<std::string>{"app.asar", "asar.key"}));
    EXPECT_EQ(ReadFileBytes(keys + "/asar.key"), "old asar.key");
    EXPECT_EQ(ReadFileBytes(keys + "/bin.key"), "old bin.key");
    EXPECT_EQ(ReadFileBytes(keys + "/sealed"), "old sealed");
    EXPECT_EQ(Names(keys), (std::set<std::string>{"asar.key", "bin.key", "sealed"}));
  }

  // Unarmed, the same pending run goes through.
  FaultPlan none;
  Outcome o = RunSeal(cases[0].args, none, errFile);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFileBytes(next + "/app.asar"), std::string(300000, 'n'));
  EXPECT_TRUE(key::VerifyKavrelAsar(keytest::Keys(), next + "/asar.key", next + "/app.asar").yes);
}

}  // namespace
