// Files the program did not make: whole-file reads take regular files only
// and never wait on a pipe, small reads never read past their limit, the
// owner-only create takes only this user's regular file, and a write that
// takes nothing ends in a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "support/scratch_dir.h"
#include "support/special_files.h"
#include "sys/file.h"
#include "sys/file_lock.h"
#include "sys/stdio.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using testing_support::HangGuard;
using testing_support::IdlePipe;
using testing_support::MakeSparseFile;
using testing_support::NullDevice;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

std::string notRegular(const std::string& path) { return "open " + path + ": not a regular file"; }

TEST(OpenRegular, RefusesWhatIsNotARegularFileWithoutWaiting) {
  ScratchDir dir;
  HangGuard guard(30);
  std::vector<std::string> refused = {NullDevice()};
#ifndef _WIN32
  refused.push_back("/dev/zero");  // read whole, it would never end
#endif
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sys::File::OpenRegular(path).err.message(), notRegular(path));
    EXPECT_EQ(sys::ReadWholeFile(path).err.message(), notRegular(path));
    EXPECT_EQ(sys::ReadSmallFile(path, 400).err.message(), notRegular(path));
  }
  // A pipe no one writes to; each Windows pipe takes one open.
  for (int use = 0; use < 3; ++use) {
    IdlePipe pipe(dir.path(), "pipe" + std::to_string(use));
    sys::Error err = use == 0   ? sys::File::OpenRegular(pipe.path()).err
                     : use == 1 ? sys::ReadWholeFile(pipe.path()).err
                                : sys::ReadSmallFile(pipe.path(), 400).err;
    EXPECT_EQ(err.message(), notRegular(pipe.path())) << use;
  }
  // A folder: refused, in the platform's words on Windows (no open without
  // backup semantics), as not regular on POSIX.
  sys::Error folder = sys::ReadWholeFile(dir.path()).err;
  EXPECT_EQ(folder.message().rfind("open " + dir.path() + ": ", 0), 0u) << folder.message();
}

TEST(OpenRegular, ReadsARegularFileAndBlocksAsUsual) {
  ScratchDir dir;
  WriteFileBytes(dir / "f", "content");
  auto [f, err] = sys::File::OpenRegular(dir / "f");
  ASSERT_FALSE(err) << err.message();
#ifndef _WIN32
  // The non-blocking open must not leak into later reads.
  EXPECT_EQ(::fcntl(f.handle(), F_GETFL) & O_NONBLOCK, 0);
#endif
  auto [bytes, rerr] = sys::ReadAll(f);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
}

TEST(ReadSmallFile, ReadsUpToTheLimitAndNothingOfALargerFile) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool tooLarge;
  } cases[] = {
      {"empty", 0, false},
      {"at the limit", 364, false},
      {"one byte over", 365, true},
      {"sparse 3 GiB", 3ull << 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "f";
    if (c.size > 1000) {
      MakeSparseFile(path, c.size);
    } else {
      WriteFileBytes(path, std::string(static_cast<std::size_t>(c.size), 'k'));
    }
    sys::SmallFile r = sys::ReadSmallFile(path, 364);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.tooLarge, c.tooLarge);
    EXPECT_EQ(r.bytes.size(), c.tooLarge ? 0 : c.size);
  }
  sys::SmallFile missing = sys::ReadSmallFile(dir / "absent", 364);
  EXPECT_TRUE(missing.err);
  EXPECT_FALSE(missing.tooLarge);
}

#ifndef _WIN32
// The owner-only create: a new file gets mode 0600; an existing one only
// when it is this user's regular file, and then mode 0600 again.
TEST(CreateOwnerOnly, TakesOnlyThisUsersRegularFile) {
  ScratchDir dir;
  HangGuard guard(30);
  const std::string path = dir / "token";
  auto mode = [&] {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  using sys::File;
  ASSERT_FALSE(File::CreateTruncate(path, File::Access::kOwnerOnly).err);
  EXPECT_EQ(mode(), 0600u);

  WriteFileBytes(path, "old content");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto [f, err] = File::CreateTruncate(path, File::Access::kOwnerOnly);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(f.Size().value, 0u);
  EXPECT_EQ(::fcntl(f.handle(), F_GETFL) & O_NONBLOCK, 0);
  f.Close();

  IdlePipe fifo(dir.path(), "fifo");
  EXPECT_EQ(File::CreateTruncate(fifo.path(), File::Access::kOwnerOnly).err.message(),
            notRegular(fifo.path()));

  // A hard link planted at the path leads to another of the user's files.
  WriteFileBytes(dir / "mine", "my own file");
  ASSERT_EQ(::link((dir / "mine").c_str(), (dir / "linked").c_str()), 0);
  EXPECT_EQ(File::CreateTruncate(dir / "linked", File::Access::kOwnerOnly).err.message(),
            "open " + (dir / "linked") + ": has more than one link");
  EXPECT_EQ(testing_support::ReadFileBytes(dir / "mine"), "my own file");

  if (::geteuid() == 0) {
    // Root can hand a file to another user; that file is not ours to reuse.
    WriteFileBytes(dir / "theirs", "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 4321, 4321), 0);
    EXPECT_EQ(File::CreateTruncate(dir / "theirs", File::Access::kOwnerOnly).err.message(),
              "open " + (dir / "theirs") + ": owned by another user");
    EXPECT_EQ(testing_support::ReadFileBytes(dir / "theirs"), "theirs");
  }
}

// write() that takes nothing from the descriptor the test names.
int gZeroWriteFd = -1;
}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == gZeroWriteFd) return 0;
  return ::syscall(SYS_write, fd, buf, n);
}

namespace {

TEST(ZeroWrite, EndsWriteAllAndWriteStreamWithAFailure) {
  ScratchDir dir;
  HangGuard guard(30);
  auto [f, err] = sys::File::CreateTruncate(dir / "out");
  ASSERT_FALSE(err) << err.message();
  gZeroWriteFd = f.handle();
  sys::Error werr = f.WriteAll("abc", 3);
  gZeroWriteFd = -1;
  EXPECT_EQ(werr.message(), "write " + (dir / "out") + ": short write");

  // Standard output taken over by the file for the duration.
  int saved = ::dup(1);
  ::dup2(f.handle(), 1);
  gZeroWriteFd = 1;
  sys::Error serr = sys::WriteStream(sys::Stream::kStdout, "abc");
  gZeroWriteFd = -1;
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(serr.message(), "write /dev/stdout: short write");
}
#endif

}  // namespace

namespace {

sys::FileLock openLock(const std::string& path) {
  auto [lock, err] = sys::FileLock::Open(path);
  EXPECT_FALSE(err) << err.message();
  return std::move(lock);
}

bool tryExclusive(sys::FileLock& lock) {
  auto [got, err] = lock.TryLockExclusive();
  EXPECT_FALSE(err) << err.message();
  return got;
}

}  // namespace

// Holders through separate opens, as separate launches are: shared holds
// coexist and keep the exclusive one out; a refused exclusive request holds
// nothing afterwards; closing the file gives the hold up, as the death of
// its process does.
TEST(FileLock, SharedHoldsKeepTheExclusiveOneOut) {
  ScratchDir dir;
  const std::string path = dir / "install.lock";
  sys::FileLock a = openLock(path), b = openLock(path), c = openLock(path);
  ASSERT_TRUE(a.isOpen() && b.isOpen() && c.isOpen());
  EXPECT_FALSE(a.LockShared());
  EXPECT_FALSE(b.LockShared());
  EXPECT_FALSE(tryExclusive(c));
  EXPECT_FALSE(tryExclusive(b));  // b's shared hold is gone with the refusal
  a = sys::FileLock();            // closed
  EXPECT_TRUE(tryExclusive(c));
  EXPECT_FALSE(tryExclusive(b));
  EXPECT_FALSE(c.LockShared());  // an install done: back to shared
  EXPECT_FALSE(b.LockShared());
}

// Only a regular file that this user may write serves: a reader alone
// could hold it shared and keep every install out.
TEST(FileLock, OnlyAWritableRegularFileServes) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  EXPECT_TRUE(sys::FileLock::Open(dir / "folder").err);
  EXPECT_TRUE(sys::FileLock::Open(dir / "missing/install.lock").err);
  const std::string readOnly = dir / "read-only.lock";
  WriteFileBytes(readOnly, "");
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
  // Root, and Wine run as root, may write it all the same.
  if (std::FILE* probe = std::fopen(readOnly.c_str(), "ab")) {
    std::fclose(probe);
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
    GTEST_SKIP() << "this user may write a read-only file";
  }
  EXPECT_TRUE(sys::FileLock::Open(readOnly).err);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
}

#ifndef _WIN32
// An exclusive hold counts only on the file at the lock's path: one removed
// or replaced while held is opened again, so that two holders of the path
// never both hold it exclusive. (Windows keeps the name of an open file
// taken until its last handle goes.)
TEST(FileLock, TheExclusiveHoldIsOnTheFileAtThePath) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    ScratchDir dir;
    const std::string path = dir / "install.lock";
    sys::FileLock a = openLock(path);
    EXPECT_FALSE(a.LockShared());
    if (replace) {
      WriteFileBytes(dir / "other", "");
      ASSERT_FALSE(sys::RenameFile(dir / "other", path));
    } else {
      ASSERT_FALSE(sys::RemoveFile(path));
    }
    sys::FileLock b = openLock(path);  // a launch that comes after
    EXPECT_TRUE(tryExclusive(a));
    EXPECT_FALSE(tryExclusive(b));
    a = sys::FileLock();
    EXPECT_TRUE(tryExclusive(b));
  }
}
#endif

// The launch token is removed by path while the launch holds it open (the
// Windows console-close handler does so).
TEST(CreateNew, AnOwnerOnlyFileCanBeRemovedWhileOpen) {
  ScratchDir dir;
  const std::string path = dir / "token";
  auto [f, err] = sys::File::CreateNew(path, sys::File::Access::kOwnerOnly);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(f.WriteAll("t", 1));
  EXPECT_FALSE(sys::RemoveFile(path));
  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(testing_support::FileExists(path));
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A replacement takes its target's place whole, and only when committed;
// until it is ready no one else may read it, and then it has the target's
// permissions.
TEST(Replacement, ReplacesTheTargetWholeOnlyOnCommit) {
  ScratchDir dir;
  const std::string target = dir / "app.asar";
  WriteFileBytes(target, "old archive");
  {
    auto [r, err] = sys::Replacement::Begin(target);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(r.file().WriteAll("new", 3));
    // Dropped without a commit: the target as it was, no staged file.
  }
  EXPECT_EQ(testing_support::ReadFileBytes(target), "old archive");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"app.asar"});

#ifndef _WIN32
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Windows refuses to replace a file open without delete sharing.
  auto [reader, rerr] = sys::File::OpenRead(target);
  ASSERT_FALSE(rerr);
#endif
  auto [r, err] = sys::Replacement::Begin(target);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(r.file().WriteAll("new archive", 11));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(r.stagedPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#else
  // Not shared while it is being written.
  EXPECT_TRUE(sys::File::OpenRead(r.stagedPath()).err);
#endif
  EXPECT_FALSE(r.Commit());
  EXPECT_EQ(testing_support::ReadFileBytes(target), "new archive");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"app.asar"});
#ifndef _WIN32
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Whoever had the old file open goes on reading the old bytes.
  sys::Bytes old = sys::ReadAll(reader).value;
  EXPECT_EQ(std::string(old.begin(), old.end()), "old archive");
#endif
}

// Each replacement stages under a fresh name, so what a run cut short left,
// a folder included, is in no one's way; the stale files go on request.
TEST(Replacement, StagesUnderAFreshNameAndSweepsStaleOnes) {
  ScratchDir dir;
  const std::string target = dir / "app.asar";
  WriteFileBytes(target, "old archive");
  std::filesystem::create_directory(target + ".installing");
  WriteFileBytes(target + ".installing-0123456789abcdef", "left by a killed run");
  WriteFileBytes(dir / "app.asar.other", "not ours");
  auto [a, aerr] = sys::Replacement::Begin(target);
  auto [b, berr] = sys::Replacement::Begin(target);
  ASSERT_FALSE(aerr) << aerr.message();
  ASSERT_FALSE(berr) << berr.message();
  EXPECT_NE(a.stagedPath(), b.stagedPath());
  EXPECT_EQ(a.stagedPath().rfind(target + ".installing-", 0), 0u) << a.stagedPath();
  a = sys::Replacement();
  b = sys::Replacement();
  sys::RemoveStaleStaging(target);
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{"app.asar", "app.asar.installing", "app.asar.other"}));
}
