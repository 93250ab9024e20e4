#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "key/key.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"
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
using testing_support::HangGuard;
using testing_support::IdlePipe;
using testing_support::MakeSparseFile;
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
  for (const std::string& payload : {std::string(), upper, shortDigest}) {
    SealInto(asarKey, payload);
    key::CheckAnswer a = key::VerifyKavrelAsar(Keys(), asarKey, asar);
    EXPECT_FALSE(a.yes) << payload;
    EXPECT_EQ(a.err.message(), key::kVerifyAsarFail) << payload;
  }
  // A manifest longer than any digest's (here by one byte) is not even read:
  // it fails as a damaged one does.
  SealInto(asarKey, digest + "\n");
  EXPECT_EQ(key::VerifyKavrelAsar(Keys(), asarKey, asar).err.message(), key::kSignatureFailure);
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

std::string notRegular(const std::string& path) { return "open " + path + ": not a regular file"; }

// Each file the check reads, replaced by a pipe no one writes to or by the
// null device: refused at once in its own name, never waited on.
TEST_F(Integrity, EntriesThatAreNotRegularFilesAreRefused) {
  HangGuard guard(60);
  // The caller names the targets: the null device, or a pipe anywhere.
  for (bool archive : {true, false}) {
    IdlePipe pipe(dir.path(), "pipe");
    for (const std::string& at : {testing_support::NullDevice(), pipe.path()}) {
      SCOPED_TRACE(at);
      key::CheckAnswer r = archive ? key::VerifyKavrel(Keys(), keyDir, at, bin)
                                   : key::VerifyKavrel(Keys(), keyDir, asar, at);
      EXPECT_FALSE(r.yes);
      EXPECT_EQ(r.err.message(), notRegular(at));
    }
  }
#ifndef _WIN32
  // Manifests are found by name in the key folder, where a FIFO can be.
  for (const char* name : {"key/asar.key", "key/bin.key"}) {
    const std::string path = dir / name;
    const std::string saved = ReadFileBytes(path);
    std::filesystem::remove(path);
    {
      IdlePipe fifo(dir.path(), name);
      key::CheckAnswer r = Verify();
      EXPECT_FALSE(r.yes);
      EXPECT_EQ(r.err.message(), notRegular(path));
    }
    WriteFileBytes(path, saved);
  }
#endif
  EXPECT_TRUE(Verify().yes);
}

// No valid manifest is longer than 364 bytes (a 64-byte digest) and no
// valid token longer than 320 (a 20-digit id): a longer file fails as its
// signature would, without being read, however large it is.
TEST(Sizes, OversizedManifestsAndTokensFailAsTheirSignature) {
  ScratchDir dir;
  WriteFileBytes(dir / "target", "t");
  struct Case {
    const char* name;
    std::uint64_t size;
  } cases[] = {{"manifest and token one byte over", 365}, {"sparse 3 GiB", 3ull << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeSparseFile(dir / "f", c.size);
    EXPECT_EQ(key::VerifyKavrelAsar(Keys(), dir / "f", dir / "target").err.message(),
              key::kSignatureFailure);
    EXPECT_EQ(key::VerifyProcess(Keys(), 1, dir / "f").err.message(), key::kSignatureFailure);
  }
  // A token for the longest decimal id is 320 bytes and still read.
  SealInto(dir / "t", "18446744073709551615");
  EXPECT_EQ(ReadFileBytes(dir / "t").size(), 320u);
  key::CheckAnswer a = key::VerifyProcess(Keys(), 1, dir / "t");
  EXPECT_FALSE(a.err) << a.err.message();
  // One digit more can never be a process id.
  SealInto(dir / "t", "184467440737095516150");
  EXPECT_EQ(key::VerifyProcess(Keys(), 1, dir / "t").err.message(), key::kSignatureFailure);
}

// The launch makes the token file before Kavrel starts and writes it
// after; a name that someone linked to it meanwhile could read the token,
// so such a file is refused unwritten.
TEST(Token, WrittenIntoTheFileMadeBeforeTheStart) {
  ScratchDir dir;
  const std::string path = dir / "token";
  auto [f, err] = sys::File::CreateNew(path, sys::File::Access::kOwnerOnly);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(key::AuthProcess(Keys(), 4242, f));
  EXPECT_TRUE(key::VerifyProcess(Keys(), 4242, path).yes);

#ifndef _WIN32
  const std::string second = dir / "token2";
  auto [g, gerr] = sys::File::CreateNew(second, sys::File::Access::kOwnerOnly);
  ASSERT_FALSE(gerr);
  ASSERT_EQ(::link(second.c_str(), (dir / "planted").c_str()), 0);
  EXPECT_EQ(key::AuthProcess(Keys(), 4242, g).message(),
            "open " + second + ": has more than one link");
  EXPECT_FALSE(g.isOpen());
  EXPECT_EQ(ReadFileBytes(dir / "planted"), "");
#endif
}

TEST(Token, PipesAndDevicesAreRefused) {
  ScratchDir dir;
  HangGuard guard(30);
  IdlePipe pipe(dir.path(), "token");
  EXPECT_EQ(key::VerifyProcess(Keys(), 1, pipe.path()).err.message(), notRegular(pipe.path()));
  const std::string null = testing_support::NullDevice();
  EXPECT_EQ(key::VerifyProcess(Keys(), 1, null).err.message(), notRegular(null));
#ifndef _WIN32
  // Writing a token into a pipe would block until someone reads.
  IdlePipe fifo(dir.path(), "fifo");
  EXPECT_EQ(key::AuthProcess(Keys(), 1, fifo.path()).message(), notRegular(fifo.path()));
#endif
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
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(token.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  ASSERT_FALSE(key::AuthProcess(Keys(), 8, token));
  EXPECT_EQ(mode(), 0600u);
  // An existing file of ours is reused, and owner-only again.
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
  ASSERT_FALSE(key::AuthProcess(Keys(), 8, token));
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(key::VerifyProcess(Keys(), 8, token).yes);
  if (::geteuid() == 0) {
    // Another user's file at the token's path is left alone.
    ASSERT_EQ(::chown(token.c_str(), 4321, 4321), 0);
    EXPECT_TRUE(key::AuthProcess(Keys(), 9, token));
    EXPECT_TRUE(key::VerifyProcess(Keys(), 8, token).yes);
  }

  // A link planted at the token's path does not redirect the write.
  WriteFileBytes(dir / "victim", "keep");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(key::AuthProcess(Keys(), 8, dir / "link"));
  EXPECT_EQ(ReadFileBytes(dir / "victim"), "keep");
  // Nor does a hard link to one of the user's own files.
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "hard").c_str()), 0);
  EXPECT_TRUE(key::AuthProcess(Keys(), 8, dir / "hard"));
  EXPECT_EQ(ReadFileBytes(dir / "victim"), "keep");
}
#endif

}  // namespace
