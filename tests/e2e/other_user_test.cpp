// The launch run as another user than the installation's owner, where
// permission bits count (the tests run as root, which they do not bind):
// an installed archive this user cannot read is no reason to install an
// older pair over it. Linux only; skipped when this process cannot start a
// program as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/sandbox.h"
#include "support/asar_writer.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::AppAsar;
using testing_support::ReadFileBytes;
using testing_support::RunProgram;
using testing_support::WriteFileBytes;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kNobody = "65534";

TEST(OtherUser, AnInstalledArchiveThisUserCannotReadIsNotReplacedByAnOlderPair) {
  if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "needs root and " << kSetpriv << " to start a program as another user";
  }
  Sandbox box;
  box.UseTemp(box.tmp);
  const std::string v2 = AppAsar("2.0.0"), v3 = AppAsar("3.0.0");
  WriteFileBytes(box.asar, v3);
  WriteManifest(box.asar, box.keyDir + "/asar.key");
  fs::create_directories(box.next);
  WriteFileBytes(box.next + "/app.asar", v2);
  WriteManifest(box.next + "/app.asar", box.next + "/asar.key");
  const std::string manifest = ReadFileBytes(box.keyDir + "/asar.key");

  // Everything open to the other user, except reading the installed
  // archive: it may write it (the install would go through) but not read it.
  const fs::path root = fs::path(box.asar).parent_path().parent_path();
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    fs::permissions(e.path(), e.is_directory()
                                  ? fs::perms::all
                                  : fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read |
                                        fs::perms::others_write);
  }
  fs::permissions(root, fs::perms::all);
  for (const std::string& program : {box.client, box.bin}) {
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
  }
  fs::permissions(box.asar,
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  for (fs::path p = root.parent_path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) {
      GTEST_SKIP() << p << " is closed to other users";
    }
  }

  testing_support::Command c = box.LaunchCommand();
  std::vector<std::string> args = {"--reuid=" + std::string(kNobody),
                                   "--regid=" + std::string(kNobody), "--clear-groups", c.exe};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = RunProgram(kSetpriv, args, c.options);

  // No install; the launch's own check then meets the unreadable archive.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.rfind("panic: open " + box.asar + ": Permission denied", 0), 0u) << r.err;
  EXPECT_EQ(ReadFileBytes(box.asar), v3);
  EXPECT_EQ(ReadFileBytes(box.keyDir + "/asar.key"), manifest);
  EXPECT_FALSE(box.Started());
}

}  // namespace
}  // namespace e2e
