// Files the client did not make, end to end: pipes and devices where a
// manifest, pending file, target, token or protected file belongs are
// refused without waiting; an oversized pending manifest costs no memory; a
// key set that cannot be held in memory still ends in a stop report.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "e2e/sandbox.h"
#include "support/special_files.h"

namespace e2e {
namespace {

using testing_support::IdlePipe;
using testing_support::MakeSparseFile;
using testing_support::NullDevice;
using testing_support::ReadFileBytes;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::WriteFileBytes;

// Runs a program, killed after 30 s should it wait on a pipe after all:
// natively through coreutils' timeout, which ends its whole process group;
// under Wine CTest's timeout bounds the test.
RunResult runBounded(const std::string& exe, std::vector<std::string> args,
                     const RunOptions& options = {}) {
#ifdef _WIN32
  return RunProgram(exe, args, options);
#else
  args.insert(args.begin(), {"-k", "5", "30", exe});
  return RunProgram("/usr/bin/timeout", args, options);
#endif
}

RunResult launch(const Sandbox& box) {
  RunOptions options;
  options.cwd = box.cwd;
  return runBounded(box.client,
                    {"-method", "verify-kavrel", "-key", box.keyDir, "-asar", box.asar, "-bin",
                     box.bin, "-next", box.next},
                    options);
}

std::string notRegular(const std::string& path) {
  return "panic: open " + path + ": not a regular file\n";
}

const std::string kV1 = "archive version 1\n";
const std::string kV2 = "archive version 2\n";

// Makes the case's entries; keeps any pipe alive for the run.
using Setup = std::function<std::unique_ptr<IdlePipe>(Sandbox&)>;

struct Case {
  const char* name;
  bool posixOnly;  // a FIFO inside a folder has no Windows counterpart
  Setup setup;
};

// A pending update that cannot be one is a quiet "no", whatever is wrong.
TEST(HostileFiles, PendingEntriesThatCannotBeAnUpdateAreIgnored) {
  const Case cases[] = {
      {"asar.key is a FIFO", true,
       [](Sandbox& box) {
         WriteFileBytes(box.next + "/app.asar", kV2);
         return std::make_unique<IdlePipe>(box.next, "asar.key");
       }},
      {"app.asar is a FIFO", true,
       [](Sandbox& box) {
         WriteFileBytes(box / "v2", kV2);
         WriteManifest(box / "v2", box.next + "/asar.key");
         return std::make_unique<IdlePipe>(box.next, "app.asar");
       }},
      {"asar.key is a sparse 3 GiB file", false,
       [](Sandbox& box) {
         WriteFileBytes(box.next + "/app.asar", kV2);
         MakeSparseFile(box.next + "/asar.key", 3ull << 30);
         return std::unique_ptr<IdlePipe>();
       }},
      // A valid manifest for another file (the executable's) and an
      // archive that is no update: read, never copied beside the installed
      // one, where another user could read it or it could fill the disk.
      {"app.asar links to a private file", true,
       [](Sandbox& box) {
         WriteFileBytes(box / "private", "only the launching user may read this");
         std::filesystem::permissions(box / "private", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
         std::filesystem::create_symlink(box / "private", box.next + "/app.asar");
         std::filesystem::copy_file(box.keyDir + "/bin.key", box.next + "/asar.key");
         return std::unique_ptr<IdlePipe>();
       }},
      {"app.asar is a sparse 512 MiB file", false,
       [](Sandbox& box) {
         MakeSparseFile(box.next + "/app.asar", 512ull << 20);
         std::filesystem::copy_file(box.keyDir + "/bin.key", box.next + "/asar.key");
         return std::unique_ptr<IdlePipe>();
       }},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (c.posixOnly) continue;
#endif
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.UseTemp(box.tmp);
    std::filesystem::create_directory(box.next);
    auto pipe = c.setup(box);
    // Nothing made or removed beside the installed archive: its folder's
    // time stays (a later change gets a later time, hence the pause).
    const std::string installDir = box / "Kavrel App";
    const auto before = std::filesystem::last_write_time(installDir);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RunResult r = launch(box);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(box.Started());
    EXPECT_EQ(ReadFileBytes(box.asar), kV1);
    EXPECT_EQ(std::filesystem::last_write_time(installDir), before);
  }
}

// Where the installed files, the executable and their manifests belong, a
// pipe or device stops the launch at once; nothing is started.
TEST(HostileFiles, NonRegularInstalledEntriesStopTheLaunch) {
  struct StopCase {
    Case c;
    std::function<std::string(const Sandbox&)> named;  // the path in the report
  } cases[] = {
      {{"key folder's asar.key is a FIFO", true,
        [](Sandbox& box) {
          std::filesystem::remove(box.keyDir + "/asar.key");
          return std::make_unique<IdlePipe>(box.keyDir, "asar.key");
        }},
       [](const Sandbox& box) { return box.keyDir + "/asar.key"; }},
      {{"key folder's bin.key is a FIFO", true,
        [](Sandbox& box) {
          std::filesystem::remove(box.keyDir + "/bin.key");
          return std::make_unique<IdlePipe>(box.keyDir, "bin.key");
        }},
       [](const Sandbox& box) { return box.keyDir + "/bin.key"; }},
      {{"archive is the null device", false,
        [](Sandbox& box) {
          box.asar = NullDevice();
          return std::unique_ptr<IdlePipe>();
        }},
       [](const Sandbox&) { return NullDevice(); }},
      {{"executable is a pipe", false,
        [](Sandbox& box) {
          auto pipe = std::make_unique<IdlePipe>(box / "", "kavrel");
          box.bin = pipe->path();
          return pipe;
        }},
       [](const Sandbox& box) { return box.bin; }},
  };
  for (const StopCase& sc : cases) {
#ifdef _WIN32
    if (sc.c.posixOnly) continue;
#endif
    SCOPED_TRACE(sc.c.name);
    Sandbox box;
    box.UseTemp(box.tmp);
    auto pipe = sc.c.setup(box);
    RunResult r = launch(box);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(notRegular(sc.named(box)), 0), 0u) << r.err;
    EXPECT_FALSE(box.Started());
    EXPECT_TRUE(box.FilesIn(box.tmp).empty());
  }
}

// verify-file refuses a token or a protected file that is a pipe or a
// device, from Kavrel (the protected file) or from anyone (the token).
TEST(HostileFiles, NonRegularTokenOrProtectedFileStopsVerifyFile) {
  Sandbox box;
  box.UseTemp(box.tmp);
  IdlePipe secretPipe(box / "", "secret-pipe");
  const std::string null = NullDevice();
  box.WritePlan({secretPipe.path(), null, box.secret}, 1, 0);
  RunResult r = launch(box);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  nlohmann::json rec = box.Record();
  ASSERT_EQ(rec["runs"].size(), 3u);
  const std::string refused[] = {secretPipe.path(), null};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rec["runs"][i]["status"], 2);
    EXPECT_EQ(rec["runs"][i]["stdoutHex"], "");
    const std::string err = HexDecode(rec["runs"][i]["stderrHex"]);
    EXPECT_EQ(err.rfind(notRegular(refused[i]), 0), 0u) << err;
  }
  EXPECT_EQ(HexDecode(rec["runs"][2]["stdoutHex"]), box.payload);

  IdlePipe tokenPipe(box / "", "token-pipe");
  for (const std::string& token : {tokenPipe.path(), null}) {
    RunResult v =
        runBounded(box.client, {"-method", "verify-file", "-in", box.secret, "-token", token});
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err.rfind(notRegular(token), 0), 0u) << v.err;
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Loading runs inside the same handler as the operations: a key set too
// large to allocate ends in a stop report with status 2, not an abort,
// whatever the command line says (it is not read yet). Natively only: ASan
// ends the process itself on such an allocation, and under Wine the
// allocation may be granted lazily and then read for hours.
TEST(HostileFiles, KeySetThatCannotBeHeldEndsInAStopReport) {
  Sandbox box;
  MakeSparseFile(box / key::kKeySetFileName, 8ull << 40);  // 8 TiB, more than any RAM here
  const std::string report = "panic: out of memory\n\nkavrel-client: stopped, method=\"\"\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-method", "patch"}, std::vector<std::string>{"-h"}}) {
    RunResult r = runBounded(box.client, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
  }
}
#endif

}  // namespace
}  // namespace e2e
