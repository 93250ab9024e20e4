// kavrel-seal diff run as a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "bspatch/bspatch.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"
#include "sys/file.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using testing_support::ExtendSparse;
using testing_support::IdlePipe;
using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// KAVREL_SEAL must hold the program to run. The arguments start at the verb, without a program
// name in front.
RunResult Seal(const std::vector<std::string>& args) {
  return RunProgram(RequiredEnv("KAVREL_SEAL"), args);
}

// A sorted set makes the result independent of the order in which the folder is iterated.
// Comparing two of them shows a leftover staged file as an additional name.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
    names.insert(e.path().filename().u8string());
  }
  return names;
}

TEST(SealDiff, WritesAPatchTheClientApplies) {
  ScratchDir dir;
  std::string oldContent, newContent;
  for (int i = 0; i < 20000; ++i) oldContent += "line " + std::to_string(i * 7) + "\n";
  newContent = oldContent;
  // The replacement is as long as what it replaces, so the bytes after it keep their offsets.
  // Together with the 8 appended bytes the pair has unchanged, changed and added content.
  newContent.replace(5000, 10, "changed!!!");
  newContent += "appended";
  WriteFileBytes(dir / "old", oldContent);
  WriteFileBytes(dir / "new", newContent);
  // With an output already there, success also has to mean that it was replaced.
  WriteFileBytes(dir / "patch", "an older patch");
  RunResult r = Seal({"diff", "--old", dir / "old", "--new", dir / "new", "--out", dir / "patch"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"new", "old", "patch"}));

  // The patch is checked by applying it with bspatch, not by comparing its bytes, so the test
  // doesn't depend on how diff chooses its matches.
  auto [o, oerr] = sys::File::OpenRead(dir / "old");
  auto [n, nerr] = sys::File::CreateTruncate(dir / "applied");
  auto [p, perr] = sys::File::OpenRead(dir / "patch");
  ASSERT_FALSE(oerr || nerr || perr);
  sys::Error err = bspatch::Apply(o, n, p);
  ASSERT_FALSE(err) << err.message();
  // The new file is closed before it is read back through its name.
  n.Close();
  EXPECT_TRUE(ReadFileBytes(dir / "applied") == newContent);
}

// Inputs that are no regular files are refused without waiting on them, as
// the client refuses them; a failure leaves --out as it was and nothing
// staged beside it.
TEST(SealDiff, RefusedInputsLeaveTheOutputAlone) {
  using Setup = std::function<std::unique_ptr<IdlePipe>(const ScratchDir&)>;
  // The setup makes the odd input. It returns the pipe if it made one and null otherwise.
  struct Case {
    const char* name;
    const char* input;  // the one that is not a regular file
    Setup setup;
    std::string errStart;
  } cases[] = {
      {"old is a FIFO", "old",
       [](const ScratchDir& d) { return std::make_unique<IdlePipe>(d.path(), "old"); }, "open "},
      {"new is a FIFO", "new",
       [](const ScratchDir& d) { return std::make_unique<IdlePipe>(d.path(), "new"); }, "open "},
      {"old is a folder", "old",
       [](const ScratchDir& d) {
         std::filesystem::create_directory(std::filesystem::u8path(d / "old"));
         return nullptr;
       },
       "open "},
      {"new is missing", "new", [](const ScratchDir&) { return nullptr; }, "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Opening a FIFO with an idle other end can block for good, so the guard has to exist before
    // the program starts.
    testing_support::HangGuard guard(60);
    // Just the regular input is written here. The name of the other one stays free for the setup,
    // or missing where the setup makes nothing.
    if (std::string(c.input) != "old") WriteFileBytes(dir / "old", "old content");
    if (std::string(c.input) != "new") WriteFileBytes(dir / "new", "new content");
    WriteFileBytes(dir / "patch", "an older patch");
    // The pipe has to live until the run is over. Its path is taken from the object, as it need
    // not be dir plus the name.
    auto pipe = c.setup(dir);
    std::string input = pipe ? pipe->path() : dir / c.input;
    // Taken after the setup, so that what the setup made is not counted as a leftover.
    std::set<std::string> before = Names(dir.path());
    RunResult r =
        Seal({"diff", "--old", std::string(c.input) == "old" ? input : dir / "old", "--new",
              std::string(c.input) == "new" ? input : dir / "new", "--out", dir / "patch"});
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 matches at the start alone. The rest of the message differs between
    // the cases and systems.
    EXPECT_EQ(r.err.rfind("kavrel-seal: " + c.errStart, 0), 0u) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "patch"), "an older patch");
    EXPECT_EQ(Names(dir.path()), before);
  }
}

// A pair no memory holds is refused from the sizes, before anything is read
// or allocated, with the figures; nothing is written.
TEST(SealDiff, RefusesAPairTooLargeForMemory) {
  ScratchDir dir;
  WriteFileBytes(dir / "old", "");
  // The file is sparse, so the 40 GiB take up next to no disk space. With 8-byte indexes diff
  // needs 9 * 40 GiB for the content and index plus 5 GiB of samples, 365 GiB before the small
  // parts. The test relies on the machine having less than that available.
  ExtendSparse(dir / "old", std::uint64_t{40} << 30);
  WriteFileBytes(dir / "new", "new content");
  WriteFileBytes(dir / "patch", "an older patch");
  std::set<std::string> before = Names(dir.path());
  RunResult r = Seal({"diff", "--old", dir / "old", "--new", dir / "new", "--out", dir / "patch"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("kavrel-seal: diff: needs ", 0), 0u) << r.err;
  // 42949672960 is 40 * 2^30, and "new content" has 11 bytes. The available figure depends on the
  // machine, so the text around it is compared and not the number.
  EXPECT_NE(r.err.find(" bytes of memory for an old file of 42949672960 bytes and a new file of "
                       "11 bytes; "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" bytes available\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "patch"), "an older patch");
  EXPECT_EQ(Names(dir.path()), before);
}

// An --out that leads to an input, by its name, another spelling of it or
// another link to the same file, is refused before the input is replaced.
TEST(SealDiff, RefusesAnOutputThatIsAnInput) {
  // The out function makes whatever its path needs, such as a folder or a link, and returns the
  // path to pass as --out.
  struct Case {
    const char* name;
    const char* input;  // the flag whose file --out leads to
    std::function<std::string(const ScratchDir&)> out;
  } cases[] = {
      {"the old file's name", "--old", [](const ScratchDir& d) { return d / "old"; }},
      {"the new file's name", "--new", [](const ScratchDir& d) { return d / "new"; }},
      {"another spelling", "--old",
       [](const ScratchDir& d) {
         // The folder has to exist, or "sub/.." would not resolve on POSIX systems.
         std::filesystem::create_directory(std::filesystem::u8path(d / "sub"));
         return d.path() + "/sub/../old";
       }},
      {"a dot in the path", "--new", [](const ScratchDir& d) { return d.path() + "/./new"; }},
      {"a hard link", "--old",
       [](const ScratchDir& d) {
         // A hard link has a path of its own that resolves to nothing else, so comparing
         // normalized paths cannot find this case. It takes the identity of the file.
         EXPECT_FALSE(sys::LinkFile(d / "old", d / "link"));
         return d / "link";
       }},
#ifndef _WIN32
      {"a symbolic link", "--new",
       [](const ScratchDir& d) {
         EXPECT_EQ(::symlink((d / "new").c_str(), (d / "symlink").c_str()), 0);
         return d / "symlink";
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFileBytes(dir / "old", "old content");
    WriteFileBytes(dir / "new", "new content");
    // This call may add names to the folder, so it comes before they are recorded.
    const std::string out = c.out(dir);
    std::set<std::string> before = Names(dir.path());
    RunResult r = Seal({"diff", "--old", dir / "old", "--new", dir / "new", "--out", out});
    EXPECT_EQ(r.status, 2);
    // The message repeats --out as it was given, not resolved, and names the input by its flag and
    // path.
    EXPECT_EQ(r.err, "kavrel-seal: diff: " + out + " is the same file as " + c.input + " " +
                         dir / (std::string(c.input) == "--old" ? "old" : "new") +
                         "; an output never replaces an input\n");
    // Both inputs are compared, since a refusal that came after the output was put in place would
    // already have destroyed one.
    EXPECT_EQ(ReadFileBytes(dir / "old"), "old content");
    EXPECT_EQ(ReadFileBytes(dir / "new"), "new content");
    EXPECT_EQ(Names(dir.path()), before);
  }
}

}  // namespace
