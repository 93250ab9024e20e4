#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "key/key.h"
#include "support/scratch_dir.h"
#include "sys/path.h"
#include "sys/system_error.h"
#include "test_keys.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using keytest::Keys;
using keytest::PatternBytes;
using keytest::ToBytes;
using keytest::ToString;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

void Write(const std::string& path, const sys::Bytes& b) { WriteFileBytes(path, ToString(b)); }

void SealInto(const std::string& path, const std::string& payload) {
  auto [file, err] = key::sealPayload(Keys(), ToBytes(payload));
  ASSERT_FALSE(err) << err.message();
  Write(path, file);
}

// Writes the manifest for `target` as `manifest`.
void MakeManifest(const std::string& manifest, const std::string& target) {
  auto [digest, err] = key::manifestPayload(target);
  ASSERT_FALSE(err) << err.message();
  SealInto(manifest, digest);
}

TEST(ManifestPayload, IsLowercaseHexSha256) {
  ScratchDir dir;
  WriteFileBytes(dir / "abc", "abc");
  WriteFileBytes(dir / "empty", "");
  EXPECT_EQ(key::manifestPayload(dir / "abc").value,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(key::manifestPayload(dir / "empty").value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto [none, err] = key::manifestPayload(dir / "absent");
  EXPECT_TRUE(sys::IsNotExist(err)) << err.message();
}

// An installation: key folder with both manifests, archive and executable.
// The archive spans several read chunks.
class Integrity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::create_directory(keyDir));
    Write(asar, PatternBytes(600 * 1024 + 3));
    Write(bin, PatternBytes(1000));
    MakeManifest(asarKey, asar);
    MakeManifest(binKey, bin);
  }
  key::CheckAnswer Verify() { return key::VerifyKavrel(Keys(), keyDir, asar, bin); }

  ScratchDir dir;
  std::string keyDir = dir / "key";
  std::string asar = dir / "app.asar";
  std::string bin = dir / "kavrel.exe";
  std::string asarKey = sys::JoinPath({keyDir, "asar.key"});
  std::string binKey = sys::JoinPath({keyDir, "bin.key"});
};

TEST_F(Integrity, VouchedInstallationPasses) {
  key::CheckAnswer a = Verify();
  EXPECT_TRUE(a.yes);
  EXPECT_FALSE(a.err) << a.err.message();
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), asarKey, asar).yes);
  EXPECT_TRUE(key::verifyKavrelBin(Keys(), binKey, bin).yes);
}

TEST_F(Integrity, ChangedFilesAreRefused) {
  auto changeByte = [](std::size_t at) {
    return [at](sys::Bytes& b) { b[at < b.size() ? at : b.size() - 1] ^= 1; };
  };
  struct Case {
    const char* name;
    std::function<void(sys::Bytes&)> change;
  } cases[] = {
      {"first byte changed", changeByte(0)},
      {"middle byte changed", changeByte(300 * 1024)},
      {"last byte changed", changeByte(SIZE_MAX)},
      {"byte added", [](sys::Bytes& b) { b.push_back(0); }},
      {"byte removed", [](sys::Bytes& b) { b.pop_back(); }},
      {"emptied", [](sys::Bytes& b) { b.clear(); }},
  };
  const sys::Bytes asarGood = ToBytes(ReadFileBytes(asar));
  const sys::Bytes binGood = ToBytes(ReadFileBytes(bin));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Bytes changed = asarGood;
    c.change(changed);
    Write(asar, changed);
    key::CheckAnswer a = Verify();
    EXPECT_FALSE(a.yes);
    EXPECT_EQ(a.err.message(), key::kVerifyAsarFail);
    Write(asar, asarGood);

    changed = binGood;
    c.change(changed);
    Write(bin, changed);
    a = Verify();
    EXPECT_FALSE(a.yes);
    EXPECT_EQ(a.err.message(), key::kVerifyBinFail);
    Write(bin, binGood);
  }
  EXPECT_TRUE(Verify().yes);
}

TEST_F(Integrity, ManifestVouchesForOneFileOnly) {
  WriteFileBytes(binKey, ReadFileBytes(asarKey));
  key::CheckAnswer a = Verify();
  EXPECT_FALSE(a.yes);
  EXPECT_EQ(a.err.message(), key::kVerifyBinFail);
}

TEST_F(Integrity, PayloadsThatVouchForNothing) {
  const std::string digest = key::manifestPayload(asar).value;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string shortDigest = digest.substr(0, 63);
  for (const std::string& payload : {std::string(), upper, shortDigest, digest + "\n"}) {
    SealInto(asarKey, payload);
    key::CheckAnswer a = key::VerifyKavrelAsar(Keys(), asarKey, asar);
    EXPECT_FALSE(a.yes) << payload;
    EXPECT_EQ(a.err.message(), key::kVerifyAsarFail) << payload;
  }
  // An empty payload does not vouch for an empty file either.
  WriteFileBytes(asar, "");
  SealInto(asarKey, "");
  EXPECT_EQ(key::VerifyKavrelAsar(Keys(), asarKey, asar).err.message(), key::kVerifyAsarFail);
  MakeManifest(asarKey, asar);
  EXPECT_TRUE(key::VerifyKavrelAsar(Keys(), asarKey, asar).yes);
}

TEST_F(Integrity, MissingFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> remove;
    std::string failingPath;  // the path named in the file system's failure
  } cases[] = {
      {"asar.key missing; nothing else is read", {"asarKey", "binKey", "bin"}, "asarKey"},
      {"asar.key and archive missing: the manifest's failure", {"asarKey", "asar"}, "asarKey"},
      {"archive missing", {"asar"}, "asar"},
      {"bin.key missing", {"binKey"}, "binKey"},
      {"bin.key and executable missing", {"binKey", "bin"}, "binKey"},
      {"executable missing", {"bin"}, "bin"},
  };
  std::map<std::string, std::string> paths{
      {"asarKey", asarKey}, {"binKey", binKey}, {"asar", asar}, {"bin", bin}};
  std::map<std::string, std::string> saved;
  for (auto& [name, path] : paths) saved[name] = ReadFileBytes(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.remove) std::filesystem::remove(paths[name]);
    key::CheckAnswer a = Verify();
    EXPECT_FALSE(a.yes);
    EXPECT_TRUE(sys::IsNotExist(a.err)) << a.err.message();
    EXPECT_EQ(a.err.message().rfind("open " + paths[c.failingPath] + ": ", 0), 0u)
        << a.err.message();
    for (auto& [name, path] : paths) WriteFileBytes(path, saved[name]);
  }
}

TEST(Token, BoundToOneProcess) {
  ScratchDir dir;
  const std::string token = dir / "token";
  ASSERT_FALSE(key::AuthProcess(Keys(), 4242, token));
  EXPECT_EQ(ReadFileBytes(token).size(), 304u);
  struct Case {
    std::int64_t pid;
    bool yes;
  } cases[] = {{4242, true}, {4243, false}, {424, false}, {42420, false}, {0, false}, {-1, false}};
  for (const Case& c : cases) {
    key::CheckAnswer a = key::VerifyProcess(Keys(), c.pid, token);
    EXPECT_EQ(a.yes, c.yes) << c.pid;
    EXPECT_FALSE(a.err) << c.pid << ": " << a.err.message();
  }
}

TEST(Token, TwoTokensDifferAndBothPass) {
  ScratchDir dir;
  ASSERT_FALSE(key::AuthProcess(Keys(), 77, dir / "a"));
  ASSERT_FALSE(key::AuthProcess(Keys(), 77, dir / "b"));
  EXPECT_NE(ReadFileBytes(dir / "a"), ReadFileBytes(dir / "b"));
  EXPECT_TRUE(key::VerifyProcess(Keys(), 77, dir / "a").yes);
  EXPECT_TRUE(key::VerifyProcess(Keys(), 77, dir / "b").yes);
  // Nothing holds the file open afterwards.
  EXPECT_FALSE(sys::RemoveFile(dir / "a"));
  EXPECT_FALSE(FileExists(dir / "a"));
}

TEST(Token, ReplacesAnExistingFile) {
  ScratchDir dir;
  const std::string token = dir / "token";
  WriteFileBytes(token, std::string(5000, 'x'));
  ASSERT_FALSE(key::AuthProcess(Keys(), 99, token));
  EXPECT_EQ(ReadFileBytes(token).size(), 302u);
  EXPECT_TRUE(key::VerifyProcess(Keys(), 99, token).yes);
}

TEST(Token, Failures) {
  ScratchDir dir;
  // A folder that does not exist.
  const std::string inMissing = sys::JoinPath({dir.path(), "no-such-folder", "token"});
  sys::Error err = key::AuthProcess(Keys(), 5, inMissing);
  EXPECT_TRUE(sys::IsNotExist(err)) << err.message();
  EXPECT_FALSE(FileExists(inMissing));
  // No token for a process id that cannot be one; nothing is created.
  EXPECT_TRUE(key::AuthProcess(Keys(), -1, dir / "t1"));
  EXPECT_FALSE(FileExists(dir / "t1"));
  // A key set without its private key seals nothing; nothing is created.
  key::KeySet openOnly = key::ParseKeySet(
      [] {
        std::string j = keytest::KeySetJson();
        return j.replace(j.find("privateKeyPemByte"), 17, "somethingElse");
      }(),
      "k.json");
  ASSERT_FALSE(openOnly.Usable(key::KeyUse::kOpen));
  EXPECT_TRUE(key::AuthProcess(openOnly, 5, dir / "t2"));
  EXPECT_FALSE(FileExists(dir / "t2"));
  // The caller check on a missing token file.
  key::CheckAnswer a = key::VerifyProcess(Keys(), 5, dir / "absent");
  EXPECT_FALSE(a.yes);
  EXPECT_TRUE(sys::IsNotExist(a.err)) << a.err.message();
}

#ifndef _WIN32
TEST(Token, OwnerOnlyAndNoLinks) {
  ScratchDir dir;
  const std::string token = dir / "token";
  ASSERT_FALSE(key::AuthProcess(Keys(), 8, token));
  struct stat st;
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the token's path does not redirect the write.
  WriteFileBytes(dir / "victim", "keep");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(key::AuthProcess(Keys(), 8, dir / "link"));
  EXPECT_EQ(ReadFileBytes(dir / "victim"), "keep");
}
#endif

}  // namespace
