// Whole releases through the built client: a launch switches every file of
// Kavrel and starts the new executable; launches that end without a
// confirmation bring the kept release back and start that.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "e2e/sandbox.h"
#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "release_signer.h"
#include "support/asar_writer.h"
#include "sys/file_lock.h"
#include "sys/path.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::AppAsar;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

struct WholeSandbox {
  Sandbox box;
  releasetest::Publisher publisher;
  std::string root = fs::u8path(box.bin).parent_path().u8string();
  std::string exeName = std::string("kavrel") + kExeSuffix;

  WholeSandbox() {
    // The whole-release layout: the key folder inside the root.
    box.keyDir = sys::JoinPath({root, "keys"});
    fs::create_directories(fs::u8path(box.keyDir));
    WriteFileBytes(box.asar, AppAsar("1.0.0"));
    WriteManifest(box.asar, sys::JoinPath({box.keyDir, "asar.key"}));
    WriteManifest(box.bin, sys::JoinPath({box.keyDir, "bin.key"}));
    WriteFileBytes(sys::JoinPath({box.keyDir, "release-keys.json"}), publisher.TrustFile());
  }

  // Release 2: the executable changed (bytes appended: it still runs), the
  // archive, a new locale, and the manifests that vouch for them.
  // `badBin`: the release's bin.key vouches for another executable.
  void stageRelease2(bool badBin = false) {
    const std::string files = sys::JoinPath({box.next, "files"});
    fs::create_directories(fs::u8path(sys::JoinPath({files, "keys"})));
    fs::create_directories(fs::u8path(sys::JoinPath({files, "locales"})));
    std::map<std::string, std::string> rel;
    rel[exeName] = ReadFileBytes(box.bin) + "release 2";
    rel["app.asar"] = AppAsar("2.0.0");
    rel["locales/de.pak"] = "deutsch";
    for (const auto& [p, bytes] : rel) WriteFileBytes(sys::JoinPath({files, p}), bytes);
    // As the publisher's unpacked app has it: the executable stays one.
    fs::permissions(fs::u8path(sys::JoinPath({files, exeName})),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    WriteManifest(sys::JoinPath({files, "app.asar"}), sys::JoinPath({files, "keys/asar.key"}));
    WriteManifest(sys::JoinPath({files, badBin ? "app.asar" : exeName}),
                  sys::JoinPath({files, "keys/bin.key"}));
    rel["keys/asar.key"] = ReadFileBytes(sys::JoinPath({files, "keys/asar.key"}));
    rel["keys/bin.key"] = ReadFileBytes(sys::JoinPath({files, "keys/bin.key"}));
    key::WholeStatement st;
    st.version = "2.0.0";
    st.channels = {"latest"};
    for (const auto& [p, bytes] : rel) {
      auto [sha, err] =
          key::Sha256Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ASSERT_FALSE(err);
      st.files.push_back({p, bytes.size(), sha});
    }
    const sys::Bytes payload = key::WholeStatementPayload(st);
    WriteFileBytes(sys::JoinPath({box.next, "release.json"}),
                   releasetest::Signed(publisher.current(), key::kReleasePayloadType,
                                       std::string(payload.begin(), payload.end())));
  }
  bool started() {
    const bool s = box.Started();
    box.ClearMarks();
    return s;
  }
};

TEST(WholeReleaseLaunch, SwitchesStartsAndGoesBackWithoutConfirmation) {
  WholeSandbox w;
  const std::string oldExe = ReadFileBytes(w.box.bin);
  w.stageRelease2();
  auto r = w.box.Launch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(w.started());
  EXPECT_EQ(ReadFileBytes(w.box.bin), oldExe + "release 2");
  EXPECT_EQ(ReadFileBytes(w.box.asar), AppAsar("2.0.0"));
  EXPECT_TRUE(FileExists(sys::JoinPath({w.root, "locales/de.pak"})));

  // The stand-in never confirms: the second launch starts release 2 again,
  // the third brings release 1 back and starts it.
  r = w.box.Launch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(w.started());
  EXPECT_EQ(ReadFileBytes(w.box.asar), AppAsar("2.0.0"));
  r = w.box.Launch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(w.started());
  EXPECT_EQ(ReadFileBytes(w.box.bin), oldExe);
  EXPECT_EQ(ReadFileBytes(w.box.asar), AppAsar("1.0.0"));
  EXPECT_FALSE(FileExists(sys::JoinPath({w.root, "locales/de.pak"})));
  const std::string report = ReadFileBytes(sys::JoinPath({w.root, ".kavrel/rollback.json"}));
  EXPECT_NE(report.find("\"to\":\"1.0.0\""), std::string::npos) << report;
  // The same pending release never installs again.
  r = w.box.Launch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(w.box.asar), AppAsar("1.0.0"));
}

// Confirmed by the app (the marker confirmStart() writes): no going back.
TEST(WholeReleaseLaunch, ConfirmedReleaseStays) {
  WholeSandbox w;
  w.stageRelease2();
  ASSERT_EQ(w.box.Launch().status, 0);
  const std::string statement = ReadFileBytes(sys::JoinPath({w.box.next, "release.json"}));
  auto [sha, err] =
      key::Sha256Hex(reinterpret_cast<const std::uint8_t*>(statement.data()), statement.size());
  ASSERT_FALSE(err);
  WriteFileBytes(sys::JoinPath({w.root, ".kavrel", "confirmed-" + sha}), "");
  for (int i = 0; i < 3; ++i) {
    auto r = w.box.Launch();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(w.started());
  }
  EXPECT_EQ(ReadFileBytes(w.box.asar), AppAsar("2.0.0"));
}

// A release whose own manifests do not vouch for its executable could not
// start: it is never switched to, and release 1 starts.
TEST(WholeReleaseLaunch, AReleaseThatCouldNotStartIsNotSwitched) {
  WholeSandbox w;
  const std::string oldExe = ReadFileBytes(w.box.bin);
  w.stageRelease2(true);
  auto r = w.box.Launch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(w.started());
  EXPECT_EQ(ReadFileBytes(w.box.bin), oldExe);
  EXPECT_EQ(ReadFileBytes(w.box.asar), AppAsar("1.0.0"));
  EXPECT_FALSE(FileExists(sys::JoinPath({w.root, ".kavrel", "journal.json"})));
}

// After a whole release, a signed pending pair of app.asar and asar.key
// installs as it always has.
TEST(WholeReleaseLaunch, AnArchivePairStillInstallsAfterAWholeRelease) {
  WholeSandbox w;
  w.stageRelease2();
  ASSERT_EQ(w.box.Launch().status, 0);
  ASSERT_EQ(ReadFileBytes(w.box.asar), AppAsar("2.0.0"));
  const std::string statement = ReadFileBytes(sys::JoinPath({w.box.next, "release.json"}));
  auto [sha, err] =
      key::Sha256Hex(reinterpret_cast<const std::uint8_t*>(statement.data()), statement.size());
  ASSERT_FALSE(err);
  WriteFileBytes(sys::JoinPath({w.root, ".kavrel", "confirmed-" + sha}), "");

  fs::remove_all(fs::u8path(w.box.next));
  fs::create_directories(fs::u8path(w.box.next));
  WriteFileBytes(sys::JoinPath({w.box.next, "app.asar"}), AppAsar("2.1.0"));
  WriteManifest(sys::JoinPath({w.box.next, "app.asar"}), sys::JoinPath({w.box.next, "asar.key"}));
  releasetest::SignPending(w.box.next, "2.1.0", w.publisher.current(), std::nullopt);
  auto r = w.box.Launch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(w.started());
  EXPECT_EQ(ReadFileBytes(w.box.asar), AppAsar("2.1.0"));
  EXPECT_EQ(ReadFileBytes(sys::JoinPath({w.root, "locales/de.pak"})), "deutsch");
}

// A launch waits while another holds the install lock exclusive (one that
// switches); a journal it then cannot read never lets Kavrel start from
// the files as they are.
TEST(WholeReleaseLaunch, NoStartFromAHalfSwitchedInstallation) {
  WholeSandbox w;
  fs::create_directories(fs::u8path(sys::JoinPath({w.root, ".kavrel"})));
  WriteFileBytes(sys::JoinPath({w.root, ".kavrel", "journal.json"}), "{}");
  std::optional<sys::FileLock> lock;
  {
    auto [l, err] = sys::FileLock::Open(sys::JoinPath({w.box.keyDir, "kavrel-client.lock"}));
    ASSERT_FALSE(err) << err.message();
    lock = std::move(l);
  }
  auto [held, heldErr] = lock->TryLockExclusive();
  ASSERT_TRUE(held && !heldErr);
  sys::Process launch = w.box.StartLaunch();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(w.box.Started()) << "started while another launch held the lock exclusive";
  lock.reset();
  auto [status, waitErr] = launch.Wait();
  ASSERT_FALSE(waitErr);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(w.started());
}

}  // namespace
}  // namespace e2e
