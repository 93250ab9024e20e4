// Faults that root cannot wish away, made real with mounts: a read-only
// bind mount and a full tmpfs. Linux only; skipped where this process may
// not mount (not root, or no mount namespace rights).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "copy_file.h"
#include "e2e/sandbox.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// A mount on `dir`, undone when the object goes, the test's failure
// included. Declare it after the folder's owner, so it goes first.
class Mount {
 public:
  // A read-only bind mount of `dir` onto itself.
  static std::unique_ptr<Mount> ReadOnly(const std::string& dir) {
    auto m = std::unique_ptr<Mount>(new Mount(dir));
    if (!m->call(dir.c_str(), MS_BIND, nullptr, nullptr, "bind")) return m;
    m->mounted_ = true;
    m->call(nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr, nullptr, "remount read-only");
    return m;
  }
  // A tmpfs of `size` bytes (rounded up to pages) on `dir`.
  static std::unique_ptr<Mount> Tmpfs(const std::string& dir, std::size_t size) {
    auto m = std::unique_ptr<Mount>(new Mount(dir));
    const std::string opts = "size=" + std::to_string(size);
    m->mounted_ = m->call("tmpfs", 0, "tmpfs", opts.c_str(), "tmpfs");
    return m;
  }

  ~Mount() {
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Makes room: read-write again (bind), or a bigger tmpfs that keeps its
  // files.
  void MakeWritable() {
    call(nullptr, MS_REMOUNT | MS_BIND, nullptr, nullptr, "remount read-write");
  }
  void Grow(std::size_t size) {
    const std::string opts = "size=" + std::to_string(size);
    call(nullptr, MS_REMOUNT, "tmpfs", opts.c_str(), "remount bigger");
  }

 private:
  explicit Mount(std::string dir) : dir_(std::move(dir)) {}

  bool call(const char* source, unsigned long flags, const char* type, const char* data,
            const char* what) {
    if (::mount(source, dir_.c_str(), type, flags, data) == 0) return true;
    why_ =
        std::string("cannot mount here (") + what + " " + dir_ + ": " + std::strerror(errno) + ")";
    return false;
  }

  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

#define SKIP_UNLESS_MOUNTED(m) \
  if (!(m)->ok()) GTEST_SKIP() << (m)->why()

// Bytes that differ at every offset, so a cut-short copy shows as a prefix.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

const std::string kV1 = "archive version 1\n";

// A vouched pending update holding `archive`.
void makePending(Sandbox& box, const std::string& archive) {
  fs::create_directory(box.next);
  WriteFileBytes(box.next + "/app.asar", archive);
  WriteManifest(box.next + "/app.asar", box.next + "/asar.key");
}

// The launch after a fault, with room again: the pending pair is installed
// and Kavrel runs to its end.
void laterLaunchInstalls(Sandbox& box, const std::string& archive) {
  box.ClearMarks();
  auto r = box.Launch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFileBytes(box.asar), archive);
  EXPECT_EQ(ReadFileBytes(box.keyDir + "/asar.key"), ReadFileBytes(box.next + "/asar.key"));
  EXPECT_TRUE(box.Finished());
  EXPECT_TRUE(box.FilesIn(box.tmp).empty());
}

// What a failed launch leaves: the stop report, and no Kavrel at all.
void expectStoppedBeforeKavrel(const Sandbox& box, StartCounter& starts,
                               const testing_support::RunResult& r, const std::string& firstLine) {
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), firstLine) << r.err;
  EXPECT_FALSE(box.Started());
  if (starts.Available()) {
    EXPECT_EQ(starts.Count(), 0);
  }
  EXPECT_TRUE(box.FilesIn(box.tmp).empty());
}

// A read-only key folder has no install lock to take: no install, quietly;
// Kavrel runs with the installed pair. With the lock file there already
// (it cannot be opened for writing either) and without it.
TEST(MountFault, ReadOnlyKeyFolderMeansNoInstallAndTheLaunchRuns) {
  for (bool lockFileThere : {false, true}) {
    SCOPED_TRACE(lockFileThere ? "lock file there" : "no lock file");
    Sandbox box;
    box.UseTemp(box.tmp);
    makePending(box, "archive version 2\n");
    if (lockFileThere) WriteFileBytes(box.keyDir + "/kavrel-client.lock", "");
    const std::string installedKey = ReadFileBytes(box.keyDir + "/asar.key");
    auto ro = Mount::ReadOnly(box.keyDir);
    SKIP_UNLESS_MOUNTED(ro);

    auto r = box.Launch();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(box.Finished());
    EXPECT_EQ(ReadFileBytes(box.keyDir + "/asar.key"), installedKey);
    EXPECT_EQ(ReadFileBytes(box.asar), kV1);

    ro->MakeWritable();
    ASSERT_TRUE(ro->ok()) << ro->why();
    laterLaunchInstalls(box, "archive version 2\n");
  }
}

// Copying the archive fills the disk: nothing is installed (the copy was
// made beside the archive and is gone), nothing started.
TEST(MountFault, FullDiskDuringTheArchiveCopyLeavesTheInstallationAsItWas) {
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string installDir = box / "installed";
  fs::create_directory(installDir);
  auto small = Mount::Tmpfs(installDir, 128 * 1024);
  SKIP_UNLESS_MOUNTED(small);
  box.asar = installDir + "/app.asar";
  WriteFileBytes(box.asar, kV1);
  WriteManifest(box.asar, box.keyDir + "/asar.key");
  const std::string update = pattern(512 * 1024);
  makePending(box, update);

  StartCounter starts(box / ".", box.client);
  auto r = box.Launch();
  expectStoppedBeforeKavrel(box, starts, r,
                            "panic: write " + box.asar + ": No space left on device");
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), box.keyDir + "/asar.key", box.asar).yes);
  EXPECT_EQ(ReadFileBytes(box.asar), kV1);
  EXPECT_EQ(box.FilesIn(installDir), std::vector<std::string>{"app.asar"});
  EXPECT_EQ(ReadFileBytes(box.next + "/app.asar"), update);  // the pending pair stays

  small->Grow(1024 * 1024);
  ASSERT_TRUE(small->ok()) << small->why();
  laterLaunchInstalls(box, update);
}

// `patch` on a full disk: the write failure is the stop report; the new
// file holds what was written, the old file and the patch are untouched.
TEST(MountFault, PatchOntoAFullDiskKeepsWhatWasWritten) {
  ScratchDir dir;
  const std::string fx = RequiredEnv("KC_BSPATCH_FIXTURES");
  const std::string full = dir / "full";
  fs::create_directory(full);
  auto small = Mount::Tmpfs(full, 128 * 1024);
  SKIP_UNLESS_MOUNTED(small);
  const std::string newPath = full + "/ls-dir.new";
  WriteFileBytes(newPath, "previous content");
  {
    // Fill every page that is left.
    std::ofstream filler(full + "/filler", std::ios::binary);
    const std::string page(4096, 'f');
    while (filler.write(page.data(), page.size())) filler.flush();
  }
  const std::string want = ReadFileBytes(fx + "/ls-dir.new");
  const std::vector<std::string> args = {"-method", "patch", "-old",   fx + "/ls-dir.old",
                                         "-new",    newPath, "-patch", fx + "/ls-dir.patch"};

  auto r = RunProgram(RequiredEnv("KAVREL_CLIENT"), args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "panic: write " + newPath + ": No space left on device")
      << r.err;
  const std::string cut = ReadFileBytes(newPath);
  EXPECT_LT(cut.size(), want.size());
  EXPECT_TRUE(want.compare(0, cut.size(), cut) == 0) << "not a leading part of the new file";

  // With room the same command makes the whole file.
  fs::remove(full + "/filler");
  small->Grow(want.size() + 1024 * 1024);
  ASSERT_TRUE(small->ok()) << small->why();
  auto again = RunProgram(RequiredEnv("KAVREL_CLIENT"), args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(ReadFileBytes(newPath) == want);
}

// CopyFile onto a destination root cannot write: the create fails with the
// system's text and the destination keeps its contents.
TEST(MountFault, CopyOntoAReadOnlyDestinationKeepsItsContents) {
  ScratchDir dir;
  WriteFileBytes(dir / "src", "new");
  fs::create_directory(dir / "ro");
  WriteFileBytes(dir / "ro/dst", "old contents");
  auto ro = Mount::ReadOnly(dir / "ro");
  SKIP_UNLESS_MOUNTED(ro);
  sys::Error err = client::CopyFile(dir / "src", dir / "ro/dst");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + (dir / "ro/dst") + ": Read-only file system");
  EXPECT_EQ(ReadFileBytes(dir / "ro/dst"), "old contents");
}

}  // namespace
}  // namespace e2e
