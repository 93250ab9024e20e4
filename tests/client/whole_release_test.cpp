// Whole releases with real processes: whole_probe runs the launch's step and
// ends itself at a chosen change, as a kill or power cut there would; the
// next run must find the installation wholly old or wholly new, or a switch
// under way that it finishes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "release_signer.h"
#include "support/asar_writer.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "sys/file.h"
#include "sys/path.h"
#include "whole_release.h"
#ifdef __linux__
#include "fault_injection.h"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

using Files = std::map<std::string, std::string>;  // relative path -> bytes

std::string join(const std::string& dir, const std::string& rel) {
  return sys::JoinPath({dir, rel});
}

void writeTree(const std::string& dir, const Files& files) {
  for (const auto& [rel, bytes] : files) {
    fs::create_directories(fs::u8path(join(dir, rel)).parent_path());
    WriteFileBytes(join(dir, rel), bytes);
  }
}

// What Kavrel would run from: every file of the root but the state folder,
// the lock, the trust file and the client.
Files snapshot(const std::string& root) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(fs::u8path(root))) {
    const std::string rel = e.path().lexically_relative(fs::u8path(root)).generic_u8string();
    if (!e.is_regular_file() || rel.rfind(".kavrel/", 0) == 0 || rel == "kavrel-client.exe" ||
        rel == "keys/release-keys.json")
      continue;
    out[rel] = ReadFileBytes(e.path().u8string());
  }
  return out;
}

const Files kV1 = {{"Kavrel.exe", "executable 1"},
                   {"ffmpeg.dll", "codec, unchanged"},
                   {"old-only.dat", "the installer's, listed by no release"},
                   {"resources/app.asar", testing_support::AppAsar("1.0.0")},
                   {"locales/en-US.pak", "english 1"}};
const Files kV2 = {{"Kavrel.exe", "executable 2, a new Electron"},
                   {"ffmpeg.dll", "codec, unchanged"},
                   {"resources/app.asar", testing_support::AppAsar("2.0.0")},
                   {"locales/en-US.pak", "english 2"},
                   {"locales/de.pak", "deutsch, new"},
                   {"keys/asar.key", "manifest 2"}};

// Files `b` replaces in the installation `a` (what the kept release has).
Files overlay(const Files& a, const Files& b) {
  Files out = a;
  for (const auto& [k, v] : b) out[k] = v;
  return out;
}

struct Installation {
  ScratchDir scratch;
  std::string base = fs::canonical(fs::u8path(scratch.path())).u8string();
  std::string root = join(base, "app"), next = join(base, "next");
  releasetest::Publisher publisher;

  Installation() {
    writeTree(root, kV1);
    WriteFileBytes(join(root, "kavrel-client.exe"), "the client");
    fs::create_directories(fs::u8path(join(root, "keys")));
    WriteFileBytes(join(root, "keys/release-keys.json"), publisher.TrustFile());
  }
  // A pending whole release of `files`, signed by `signer` (the publisher's
  // key by default), `edit` applied to the statement after the files.
  std::string stage(const Files& files, const std::string& version,
                    const key::ReleaseKey* signer = nullptr, const std::string& floor = "",
                    const Files& shipped = {}) {
    fs::remove_all(fs::u8path(next));
    key::WholeStatement st;
    st.version = version;
    st.channels = {"latest"};
    st.floor = floor;
    for (const auto& [rel, bytes] : files) {
      auto [sha, err] =
          key::Sha256Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      EXPECT_FALSE(err);
      st.files.push_back({rel, bytes.size(), sha});
    }
    writeTree(join(next, "files"), shipped.empty() ? files : shipped);
    const sys::Bytes payload = key::WholeStatementPayload(st);
    const std::string statement =
        releasetest::Signed(signer ? *signer : publisher.current(), key::kReleasePayloadType,
                            std::string(payload.begin(), payload.end()));
    WriteFileBytes(join(next, "release.json"), statement);
    auto [sha, err] =
        key::Sha256Hex(reinterpret_cast<const std::uint8_t*>(statement.data()), statement.size());
    return sha;
  }
  // One launch's step in a process of its own: its exit status and output.
  testing_support::RunResult run(int killAt = 0) {
    std::vector<std::string> args{root, next};
    if (killAt) args.push_back(std::to_string(killAt));
    return RunProgram(RequiredEnv("WHOLE_PROBE"), args);
  }
  std::string state(const std::string& name) const { return join(join(root, ".kavrel"), name); }
  bool underWay() const { return FileExists(state("journal.json")); }
};

TEST(WholeRelease, SwitchesEveryFileAndKeepsTheOldRelease) {
  Installation inst;
  // The unchanged file is not shipped: the installed copy is taken.
  Files shipped = kV2;
  shipped.erase("ffmpeg.dll");
  inst.stage(kV2, "2.0.0", nullptr, "", shipped);
  auto r = inst.run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "1 0 ");
  EXPECT_EQ(snapshot(inst.root), overlay(kV1, kV2)) << "the listed files are the new release's";
  EXPECT_EQ(ReadFileBytes(join(inst.root, "kavrel-client.exe")), "the client");
  EXPECT_EQ(ReadFileBytes(join(inst.state("prev"), "Kavrel.exe")), "executable 1");
  EXPECT_EQ(ReadFileBytes(join(inst.state("prev"), "ffmpeg.dll")), "codec, unchanged")
      << "a file kept from the installation is in the release before too";
  EXPECT_FALSE(inst.underWay());
  EXPECT_FALSE(FileExists(inst.state("next/Kavrel.exe")));
  // Installed already: the same pending folder does nothing again.
  r = inst.run();
  EXPECT_EQ(r.out.substr(0, 4), "0 0 ");
  EXPECT_EQ(snapshot(inst.root), overlay(kV1, kV2));
}

// Nothing of these is installed, and nothing is left staged.
TEST(WholeRelease, RefusesWhatTheReleaseKeyDoesNotVouchFor) {
  struct Case {
    const char* name;
    void (*stage)(Installation&);
    Files after = kV1;  // the installation as the refusal leaves it
  };
  const Case cases[] = {
      {"signed by a key the trust file does not hold",
       [](Installation& i) {
         key::ReleaseKey other = releasetest::NewKey();
         i.stage(kV2, "2.0.0", &other);
       }},
      {"a file other than the statement names",
       [](Installation& i) {
         Files shipped = kV2;
         shipped["locales/de.pak"] = "deutsch, changed";
         i.stage(kV2, "2.0.0", nullptr, "", shipped);
       }},
      {"a new file missing",
       [](Installation& i) {
         Files shipped = kV2;
         shipped.erase("locales/de.pak");
         i.stage(kV2, "2.0.0", nullptr, "", shipped);
       }},
      {"a file kept from the installation that changed there",
       [](Installation& i) {
         Files shipped = kV2;
         shipped.erase("ffmpeg.dll");
         i.stage(kV2, "2.0.0", nullptr, "", shipped);
         WriteFileBytes(join(i.root, "ffmpeg.dll"), "codec, changed since");
       },
       overlay(kV1, {{"ffmpeg.dll", "codec, changed since"}})},
      {"not newer", [](Installation& i) { i.stage(kV2, "1.0.0"); }},
      {"no trust file installed",
       [](Installation& i) {
         i.stage(kV2, "2.0.0");
         fs::remove(fs::u8path(join(i.root, "keys/release-keys.json")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    c.stage(inst);
    auto r = inst.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(snapshot(inst.root), c.after);
    EXPECT_FALSE(inst.underWay());
    EXPECT_FALSE(FileExists(inst.state("next")));
  }
}

// Ended before each change in turn: the installation is the old release or
// the new one, or holds a journal (which keeps Kavrel from starting), and
// the next run always ends with the new release whole.
TEST(WholeRelease, KilledAtEveryStepOfTheSwitch) {
  int killed = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed before change " + std::to_string(k));
    Installation inst;
    inst.stage(kV2, "2.0.0");
    auto r = inst.run(k);
    if (r.status == 0) break;
    ASSERT_EQ(r.status, 137) << r.out << r.err;
    ++killed;
    const Files now = snapshot(inst.root);
    EXPECT_TRUE(inst.underWay() || now == kV1 || now == overlay(kV1, kV2));
    r = inst.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(snapshot(inst.root), overlay(kV1, kV2));
    EXPECT_FALSE(inst.underWay());
    ASSERT_LT(k, 100);
  }
  EXPECT_GT(killed, 10);  // every rename out and in, and the bookkeeping
}

// Three launches that never confirm: the third brings the kept release
// back, reports it, and the same pending files never install again.
TEST(WholeRelease, AnUnconfirmedReleaseGoesBackOnceAndForAll) {
  Installation inst;
  inst.stage(kV2, "2.0.0");
  ASSERT_EQ(inst.run().status, 0);  // switched; first start
  ASSERT_EQ(inst.run().status, 0);  // second start
  auto r = inst.run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "0 1 ");
  EXPECT_EQ(snapshot(inst.root), kV1);
  const std::string report = ReadFileBytes(inst.state("rollback.json"));
  EXPECT_NE(report.find("\"from\":\"2.0.0\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"to\":\"1.0.0\""), std::string::npos) << report;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(inst.run().status, 0);
  EXPECT_EQ(snapshot(inst.root), kV1) << "the refused release came back";
}

TEST(WholeRelease, KilledAtEveryStepOfTheWayBack) {
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed before change " + std::to_string(k));
    Installation inst;
    inst.stage(kV2, "2.0.0");
    ASSERT_EQ(inst.run().status, 0);
    ASSERT_EQ(inst.run().status, 0);
    auto r = inst.run(k);
    if (r.status == 0) break;
    ASSERT_EQ(r.status, 137) << r.out << r.err;
    const Files now = snapshot(inst.root);
    EXPECT_TRUE(inst.underWay() || now == kV1 || now == overlay(kV1, kV2));
    r = inst.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(snapshot(inst.root), kV1);
    EXPECT_FALSE(inst.underWay());
    EXPECT_TRUE(FileExists(inst.state("rollback.json")));
    ASSERT_LT(k, 100);
  }
}

// A confirmed release stays, and the next one replaces it, removing a file
// it no longer lists; a floor above the kept release keeps an unconfirmed
// one.
TEST(WholeRelease, ConfirmedAndFloorReleasesStay) {
  {
    Installation inst;
    const std::string sha = inst.stage(kV2, "2.0.0");
    ASSERT_EQ(inst.run().status, 0);
    WriteFileBytes(inst.state(std::string(client::kConfirmedPrefix) + sha), "");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(inst.run().status, 0);
    EXPECT_EQ(snapshot(inst.root), overlay(kV1, kV2));
    Files v3 = kV2;
    v3.erase("locales/de.pak");
    v3["Kavrel.exe"] = "executable 3";
    inst.stage(v3, "3.0.0");
    auto r = inst.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Files expected = overlay(kV1, v3);
    EXPECT_EQ(snapshot(inst.root), expected);
    EXPECT_EQ(ReadFileBytes(join(inst.state("prev"), "locales/de.pak")), "deutsch, new");
  }
  {
    Installation inst;
    inst.stage(kV2, "2.0.0", nullptr, "1.5.0");
    for (int i = 0; i < 4; ++i) ASSERT_EQ(inst.run().status, 0);
    EXPECT_EQ(snapshot(inst.root), overlay(kV1, kV2));
    EXPECT_FALSE(FileExists(inst.state("rollback.json")));
  }
}

// A file of the installation that cannot be moved (Windows: held open by a
// Kavrel started some other way): the switch is given up whole, and made
// by a later launch once the file is free.
TEST(WholeRelease, AFileInUseGivesUpTheSwitchWhole) {
  Installation inst;
  inst.stage(kV2, "2.0.0");
  const std::string held = join(inst.root, "locales/en-US.pak");
  {
#ifdef _WIN32
    auto [file, err] = sys::File::OpenRead(held);
    ASSERT_FALSE(err) << err.message();
    auto r = inst.run();
#else
    testing_support::FaultPlan plan;
    plan.renameFails = held;
    testing_support::ArmedFaults armed(plan);
    const client::WholePaths paths{inst.root, join(inst.root, "keys"),
                                   join(inst.root, "resources/app.asar"), inst.next, ""};
    client::WholeOutcome r = client::RunWholeRelease(paths, nullptr);
    ASSERT_FALSE(r.err) << r.err.message();
#endif
    EXPECT_EQ(snapshot(inst.root), kV1);
    EXPECT_FALSE(inst.underWay());
  }
  ASSERT_EQ(inst.run().status, 0);
  EXPECT_EQ(snapshot(inst.root), overlay(kV1, kV2));
}

// The publisher's verb makes the pending folder from an unpacked app, and
// the launch's step installs it; an app holding the client is refused.
TEST(WholeRelease, MadeByKavrelSealWhole) {
  Installation inst;
  const std::string seal = RequiredEnv("KAVREL_SEAL");
  const std::string key = join(inst.base, "rk.key"), trust = join(inst.base, "rk.json");
  auto r = RunProgram(seal, {"release-key", "--out", key, "--keys", trust});
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFileBytes(join(inst.root, "keys/release-keys.json"), ReadFileBytes(trust));
  const std::string app = join(inst.base, "unpacked");
  Files files = kV2;
  files["keys/bin.key"] = "manifest of the executable";
  writeTree(app, files);
  WriteFileBytes(join(app, "keys/release-keys.json"), ReadFileBytes(trust));

  // Release 1 as the publisher kept it: its unchanged file is not shipped.
  r = RunProgram(seal, {"whole", "--app", app, "--out", inst.next, "--release-key", key, "--keys",
                        trust, "--from", inst.root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExists(join(inst.next, "files/ffmpeg.dll")));
  EXPECT_TRUE(FileExists(join(inst.next, "files/Kavrel.exe")));
  EXPECT_NE(r.out.find("release 2.0.0"), std::string::npos) << r.out;
  r = inst.run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(snapshot(inst.root), overlay(kV1, files));

  WriteFileBytes(join(app, "kavrel-client.exe"), "the client");
  const std::string other = join(inst.base, "other");
  r = RunProgram(seal,
                 {"whole", "--app", app, "--out", other, "--release-key", key, "--keys", trust});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("kavrel-client.exe"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(join(other, "release.json")));
}

}  // namespace
