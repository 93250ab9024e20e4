// kavrel-seal publish: the feed folder it leaves, what it refuses (writing
// nothing), and its printout.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "bspatch/bspatch.h"
#include "key/base64.h"
#include "key/checks.h"
#include "key/envelope.h"
#include "key/statement.h"
#include "key/trust.h"
#include "publish.h"
#include "seal_tool.h"
#include "signing.h"
#include "support/asar_writer.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/path.h"
#include "sys/system_error.h"
#include "test_keys.h"

namespace {

using nlohmann::json;
using testing_support::AppAsar;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

std::string Sha(const std::string& bytes) {
  key::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest().value;
}

// Every file under `dir`, relative, '/'-separated, with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    files[std::filesystem::relative(e.path(), dir).generic_string()] =
        ReadFileBytes(e.path().string());
  }
  return files;
}

// A release key and its trust file, made once per folder, outside the feed.
struct Folder {
  ScratchDir dir;
  std::string releaseKey = dir / "release.key", trustFile = dir / "release-keys.json";
  Folder() { EXPECT_FALSE(seal::MakeReleaseKey(releaseKey, trustFile).err); }
  std::string archive(const std::string& version, std::size_t filler = 4000) {
    std::string path = dir / ("app-" + version + ".asar");
    WriteFileBytes(path, AppAsar(version, filler));
    return path;
  }
  std::string feed() { return dir / "feed"; }
  seal::PublishOptions options(const std::string& asar, std::vector<std::string> from,
                               const std::string& channel, bool prereleases) {
    seal::PublishOptions o;
    o.asar = asar;
    o.from = std::move(from);
    o.channel = channel;
    o.out = feed();
    o.prereleases = prereleases;
    o.releaseKey = releaseKey;
    o.keys = trustFile;
    return o;
  }
  sys::Result<seal::Published> publish(const std::string& asar, std::vector<std::string> from,
                                       const std::string& channel = "latest",
                                       bool prereleases = false,
                                       const key::KeySet& keys = keytest::Keys()) {
    return seal::Publish(keys, options(asar, std::move(from), channel, prereleases));
  }
  // The trust file's current keys.
  std::vector<key::PublicKey> trusted() {
    auto t = key::ParseTrustFile(keytest::ToBytes(ReadFileBytes(trustFile)));
    EXPECT_FALSE(t.err) << t.err.message();
    return t.value.roots.empty() ? std::vector<key::PublicKey>{} : t.value.last().keys;
  }
  // The signed feed's payload, verified as a reader would (empty when it
  // does not verify).
  json feedJson(const std::string& channel = "latest") {
    const std::string text = ReadFileBytes(feed() + "/" + channel + ".json");
    EXPECT_EQ(json::parse(text)["kavrelFeed"], 2);
    auto env = key::ParseEnvelope(keytest::ToBytes(text), seal::kMaxFeedSize);
    EXPECT_FALSE(env.err) << env.err.message();
    if (env.err || !key::VerifyEnvelope(env.value, key::kFeedPayloadType, trusted())) {
      ADD_FAILURE() << channel << ".json does not verify";
      return json();
    }
    return json::parse(keytest::ToString(env.value.payload));
  }
  // A release's statement, verified, from the feed entry's inline copy
  // (the file's bytes, until a promotion re-signs the file).
  key::ReleaseStatement statement(const json& entry, bool promotedSince = false) {
    sys::Bytes bytes;
    EXPECT_TRUE(key::decodeBase64(entry["statement"]["base64"].get<std::string>(), &bytes));
    EXPECT_EQ(keytest::ToString(bytes) ==
                  ReadFileBytes(feed() + "/" + entry["statement"]["path"].get<std::string>()),
              !promotedSince);
    auto env = key::ParseEnvelope(bytes);
    EXPECT_FALSE(env.err);
    EXPECT_TRUE(key::VerifyEnvelope(env.value, key::kReleasePayloadType, trusted()));
    auto st = key::ParseStatement(env.value.payload);
    EXPECT_FALSE(st.err) << st.err.message();
    return st.value;
  }
};

TEST(Publish, TheFeedNamesWholeFilesAndEachPatchTurnsItsBaseIntoTheArchive) {
  Folder f;
  const std::string a1 = f.archive("1.0.0"), a2 = f.archive("1.1.0", 5000),
                    a0 = f.archive("0.9.0", 3000);
  ASSERT_FALSE(f.publish(a1, {}).err);
  auto [p, err] = f.publish(a2, {a1, a0, a1});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(p.patches.size(), 2u);  // a base given twice gives one patch
#ifndef _WIN32
  // The lock goes with the run, so a copy of the folder does not serve it
  // (Windows keeps a file open elsewhere).
  EXPECT_TRUE(sys::IsNotExist(sys::Stat(f.feed() + "/.publish.lock").err));
#endif

  json feed = f.feedJson();
  EXPECT_EQ(feed["kavrelFeed"], 2);
  EXPECT_EQ(feed["channel"], "latest");
  EXPECT_EQ(feed["prereleases"], false);
  EXPECT_EQ(feed["sequence"], 2);
  EXPECT_TRUE(std::regex_match(feed["expires"].get<std::string>(),
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                          "[0-5][0-9]Z")));
  EXPECT_EQ(feed["expires"], p.expires);
  // The publisher's trust file, inline and beside the feeds.
  sys::Bytes trust;
  ASSERT_TRUE(key::decodeBase64(feed["keys"]["base64"].get<std::string>(), &trust));
  EXPECT_EQ(keytest::ToString(trust), ReadFileBytes(f.trustFile));
  EXPECT_EQ(ReadFileBytes(f.feed() + "/" + feed["keys"]["path"].get<std::string>()),
            ReadFileBytes(f.trustFile));
  // The newest release only; the older one stays in releases/.
  ASSERT_EQ(feed["releases"].size(), 1u);
  json r = feed["releases"][0];
  EXPECT_EQ(r["version"], "1.1.0");
  EXPECT_EQ(ReadFileBytes(f.feed() + "/releases/1.0.0/app.asar"), ReadFileBytes(a1));
  const std::string bytes = ReadFileBytes(a2);
  const std::string archive =
      ReadFileBytes(f.feed() + "/" + r["archive"]["path"].get<std::string>());
  EXPECT_EQ(archive, bytes);
  EXPECT_EQ(r["archive"]["size"], bytes.size());
  EXPECT_EQ(r["archive"]["sha256"], Sha(bytes));
  // The inline manifest is the file's bytes, and it vouches for the archive.
  sys::Bytes man;
  ASSERT_TRUE(key::decodeBase64(r["manifest"]["base64"].get<std::string>(), &man));
  EXPECT_EQ(std::string(man.begin(), man.end()),
            ReadFileBytes(f.feed() + "/" + r["manifest"]["path"].get<std::string>()));
  auto [payload, merr] = key::openManifest(keytest::Keys(), man);
  ASSERT_FALSE(merr);
  EXPECT_TRUE(key::vouchesFor(payload, Sha(bytes)));

  std::set<std::string> bases;
  for (const json& q : r["patches"]) {
    const std::string patchPath = f.feed() + "/" + q["path"].get<std::string>();
    const std::string patch = ReadFileBytes(patchPath);
    EXPECT_EQ(q["size"], patch.size());
    EXPECT_EQ(q["sha256"], Sha(patch));
    const std::string base = q["baseSha256"] == Sha(ReadFileBytes(a1)) ? a1 : a0;
    EXPECT_EQ(q["baseSha256"], Sha(ReadFileBytes(base)));
    bases.insert(base);
    auto oldFile = sys::File::OpenRead(base);
    auto patchFile = sys::File::OpenRead(patchPath);
    auto newFile = sys::File::CreateNew(f.dir / "applied");
    ASSERT_FALSE(bspatch::Apply(oldFile.value, newFile.value, patchFile.value));
    newFile.value.Close();
    EXPECT_EQ(ReadFileBytes(f.dir / "applied"), bytes);
    std::filesystem::remove(f.dir / "applied");
  }
  EXPECT_EQ(bases.size(), 2u);
  // The statement says what the feed says, and of the manifest's bytes.
  key::ReleaseStatement st = f.statement(r);
  EXPECT_EQ(st.version, "1.1.0");
  EXPECT_EQ(st.channels, std::vector<std::string>{"latest"});
  EXPECT_EQ(st.archiveSize, bytes.size());
  EXPECT_EQ(st.archiveSha256, Sha(bytes));
  EXPECT_EQ(st.manifestSha256, Sha(std::string(man.begin(), man.end())));
  ASSERT_EQ(st.patches.size(), r["patches"].size());
  for (std::size_t i = 0; i < st.patches.size(); ++i) {
    EXPECT_EQ(st.patches[i].sha256, r["patches"][i]["sha256"]);
    EXPECT_EQ(st.patches[i].size, r["patches"][i]["size"]);
    EXPECT_EQ(st.patches[i].baseSha256, r["patches"][i]["baseSha256"]);
    EXPECT_EQ(st.patches[i].newSize, bytes.size());
  }
  // Nothing staged is left; relative paths only.
  for (const auto& [name, content] : Tree(f.feed())) {
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

TEST(Publish, RefusalsWriteNothing) {
  Folder f;
  const std::string a1 = f.archive("1.0.0"), a2 = f.archive("1.1.0");
  const std::string beta = f.archive("1.2.0-beta.1"), a3 = f.archive("1.3.0");
  const std::string none = f.dir / "none.asar";
  WriteFileBytes(none, testing_support::MakeAsar({{"package.json", "{\"name\":\"k\"}"}}));
  ASSERT_FALSE(f.publish(a2, {a1}).err);
  ASSERT_FALSE(f.publish(a1, {}, "stable").err);
  WriteFileBytes(f.dir / "feed/alien.json", "{\"releases\": []}");
  WriteFileBytes(f.dir / "feed/future.json", "{\"kavrelFeed\": 3, \"releases\": []}");
  // Another archive under a version published before.
  const std::string other = f.dir / "other.asar";
  WriteFileBytes(other, AppAsar("1.1.0", 9000));
  // Another publisher's signed feed, and another key of no root here.
  Folder g;
  ASSERT_FALSE(g.publish(g.archive("1.0.0"), {}).err);
  WriteFileBytes(f.dir / "feed/foreign.json", ReadFileBytes(g.feed() + "/latest.json"));
  WriteFileBytes(f.dir / "feed/copied.json", ReadFileBytes(f.feed() + "/latest.json"));
  // An archive that packs the private key, and the key given as the trust
  // file; a key inside the feed folder.
  const std::string packed = f.dir / "packed.asar";
  WriteFileBytes(
      packed, testing_support::MakeAsar({{"package.json", "{\"name\":\"k\",\"version\":\"1.4.0\"}"},
                                         {"keys/release.key", ReadFileBytes(f.releaseKey)}}));
  const std::string inside = f.feed() + "/../feed/release.key";
  WriteFileBytes(f.feed() + "/release.key", ReadFileBytes(f.releaseKey));
  using Opt = seal::PublishOptions;
  struct Case {
    const char* name;
    std::string asar;
    std::string channel;
    bool prereleases;
    std::string message;
    std::function<void(Opt&)> change = [](Opt&) {};
  } cases[] = {
      {"equal version", a2, "latest", false,
       "publish: version 1.1.0 is not newer than 1.1.0, channel latest's latest"},
      {"older version", a1, "latest", false, "publish: version 1.0.0 is not newer than 1.1.0"},
      {"no version", none, "latest", false,
       "has no version (package.json has no \"version\" string)"},
      {"prerelease to a release channel", beta, "latest", false,
       "publish: version 1.2.0-beta.1 is a prerelease, and channel latest takes none"},
      {"prereleases asked of a channel made without", beta, "latest", true,
       "channel latest was made without --prereleases"},
      {"a path for a channel", a2, "../x", false, "publish: channel \"../x\" must be"},
      {"not our feed", a2, "alien", false, "alien.json is not a feed this tool wrote"},
      {"a later format", a2, "future", false, "future.json has feed format 3"},
      {"another archive for a published version", other, "stable", false,
       "publish: releases/1.1.0 holds another archive of version 1.1.0"},
      {"a feed signed by another key", a3, "foreign", false,
       "foreign.json is signed by no key of " + f.trustFile},
      {"another channel's feed under this one's name", a3, "copied", false,
       "copied.json is the signed feed of channel \"latest\", not copied"},
      {"unsigned over a signed feed", a3, "latest", false,
       "latest.json is signed (feed format 2): an unsigned feed in its place",
       [](Opt& o) {
         o.releaseKey.clear();
         o.keys.clear();
         o.unsignedFeed = true;
       }},
      {"no release key", a3, "latest", false,
       "publish: a signed feed needs --release-key and --keys",
       [](Opt& o) { o.releaseKey.clear(); }},
      {"a key of no root in the trust file", a3, "latest", false,
       "publish: --release-key " + g.releaseKey + " (key ",
       [&](Opt& o) { o.releaseKey = g.releaseKey; }},
      {"the private key as the trust file", a3, "latest", false,
       "publish: --keys " + f.releaseKey + " is a private key, not a trust file",
       [&](Opt& o) { o.keys = f.releaseKey; }},
      {"the private key inside the feed folder", a3, "latest", false,
       "publish: --release-key " + inside + " is inside --out " + f.feed(),
       [&](Opt& o) { o.releaseKey = inside; }},
      {"an archive that holds the private key", packed, "latest", false,
       "publish: --asar " + packed + " holds the release key's private key"},
      {"an expiry of no days", a3, "latest", false, "--expires-in 0 must be 1 to 366 days",
       [](Opt& o) { o.expiresInDays = 0; }},
  };
  for (const Case& c : cases) {
    auto before = Tree(f.feed());
    Opt o = f.options(c.asar, {a1}, c.channel, c.prereleases);
    c.change(o);
    auto [p, err] = seal::Publish(keytest::Keys(), o);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.message), std::string::npos) << c.name << ": " << err.message();
    EXPECT_EQ(Tree(f.feed()), before) << c.name;
  }
}

TEST(Publish, ChannelsShareAReleaseAndPrereleasesGoWhereAllowed) {
  Folder f;
  const std::string a1 = f.archive("1.0.0"), beta = f.archive("1.1.0-beta.1");
  ASSERT_FALSE(f.publish(a1, {}).err);
  ASSERT_FALSE(f.publish(a1, {}, "beta", true).err);
  auto latest = Tree(f.feed());
  ASSERT_FALSE(f.publish(beta, {a1}, "beta").err);  // the channel's choice stays
  EXPECT_EQ(f.feedJson("beta")["prereleases"], true);
  EXPECT_EQ(f.feedJson("beta")["releases"][0]["version"], "1.1.0-beta.1");
  // The release shared by both channels kept its manifest: latest.json's
  // inline copy is still the file's.
  EXPECT_EQ(ReadFileBytes(f.feed() + "/releases/1.0.0/asar.key"),
            latest["releases/1.0.0/asar.key"]);
  EXPECT_EQ(f.feedJson("latest")["releases"].size(), 1u);
  // The promotion re-signed 1.0.0's statement with both channels; each
  // feed's inline copy is the statement it was published with.
  EXPECT_EQ(f.statement(f.feedJson("latest")["releases"][0], true).channels,
            std::vector<std::string>{"latest"});
  auto [env, eerr] = key::ParseEnvelope(
      keytest::ToBytes(ReadFileBytes(f.feed() + "/releases/1.0.0/release.json")));
  ASSERT_FALSE(eerr);
  EXPECT_EQ(key::ParseStatement(env.payload).value.channels,
            (std::vector<std::string>{"latest", "beta"}));
  // Sequences are each channel's own.
  EXPECT_EQ(f.feedJson("latest")["sequence"], 1);
  EXPECT_EQ(f.feedJson("beta")["sequence"], 2);
}

// --unsigned writes format 1 as before, and a signed publish takes such a
// channel on from there.
TEST(Publish, UnsignedWritesFormat1AndASignedPublishTakesItOn) {
  Folder f;
  const std::string a1 = f.archive("1.0.0"), a2 = f.archive("1.1.0");
  seal::PublishOptions o = f.options(a1, {}, "latest", false);
  o.releaseKey.clear();
  o.keys.clear();
  o.unsignedFeed = true;
  ASSERT_FALSE(seal::Publish(keytest::Keys(), o).err);
  json unsignedFeed = json::parse(ReadFileBytes(f.feed() + "/latest.json"));
  EXPECT_EQ(unsignedFeed["kavrelFeed"], 1);
  EXPECT_EQ(unsignedFeed["releases"][0]["version"], "1.0.0");
  EXPECT_FALSE(unsignedFeed["releases"][0].contains("statement"));
  EXPECT_FALSE(FileExists(f.feed() + "/releases/1.0.0/release.json"));
  EXPECT_FALSE(FileExists(f.feed() + "/release-keys.json"));
  ASSERT_FALSE(f.publish(a2, {a1}).err);
  EXPECT_EQ(f.feedJson()["sequence"], 1);
}

// refresh: the same feed re-signed with the next sequence and a new
// expiry; a feed it cannot verify is left alone.
TEST(Publish, RefreshRaisesTheSequenceOfAFeedItVerifies) {
  Folder f;
  const std::string a1 = f.archive("1.0.0");
  ASSERT_FALSE(f.publish(a1, {}).err);
  json first = f.feedJson();
  seal::RefreshOptions ro;
  ro.releaseKey = f.releaseKey;
  ro.out = f.feed();
  ro.channel = "latest";
  ro.expiresInDays = 30;
  for (std::uint64_t want : {2u, 3u}) {
    auto [r, err] = seal::Refresh(ro);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.sequence, want);
#ifndef _WIN32
    EXPECT_TRUE(sys::IsNotExist(sys::Stat(f.feed() + "/.publish.lock").err));
#endif
    json now = f.feedJson();
    EXPECT_EQ(now["sequence"], want);
    EXPECT_GT(now["expires"].get<std::string>(), first["expires"].get<std::string>());
    for (const char* member : {"channel", "prereleases", "keys", "releases"}) {
      EXPECT_EQ(now[member], first[member]) << member;
    }
  }
  // A publish after refreshes goes on from the last sequence.
  ASSERT_FALSE(f.publish(f.archive("1.1.0"), {a1}).err);
  EXPECT_EQ(f.feedJson()["sequence"], 4);

  // Another publisher's feed put in its place: refused, left as it is.
  Folder g;
  ASSERT_FALSE(g.publish(g.archive("2.0.0"), {}).err);
  const std::string foreign = ReadFileBytes(g.feed() + "/latest.json");
  WriteFileBytes(f.feed() + "/latest.json", foreign);
  auto [r, err] = seal::Refresh(ro);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("refresh: " + sys::JoinPath({f.feed(), "latest.json"}) +
                               " is signed by no key of"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(ReadFileBytes(f.feed() + "/latest.json"), foreign);
  // Another publisher's key for the refresh.
  ro.releaseKey = g.releaseKey;
  EXPECT_NE(seal::Refresh(ro).err.message().find("is not a key of"), std::string::npos);
}

// After rotate-key the new key signs, the old one is refused, and the feed
// carries the trust file with both roots for installations to advance.
TEST(Publish, ARotatedKeySignsAndTheRetiredOneIsRefused) {
  Folder f;
  const std::string a1 = f.archive("1.0.0"), a2 = f.archive("1.1.0");
  ASSERT_FALSE(f.publish(a1, {}, "latest").err);
  ASSERT_FALSE(f.publish(a1, {}, "beta", true).err);
  const std::string newKey = f.dir / "new.key";
  ASSERT_FALSE(seal::MakeReleaseKey(newKey, f.dir / "unused-keys.json").err);
  const std::string installed = ReadFileBytes(f.trustFile);
  auto [version, rerr] = seal::RotateKey(f.trustFile, f.releaseKey, newKey);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(version, 2u);
  // An installation with root 1 advances along the new file.
  auto old = key::ParseTrustFile(keytest::ToBytes(installed));
  auto adv = key::AdvanceTrust(old.value.last(), keytest::ToBytes(ReadFileBytes(f.trustFile)));
  ASSERT_FALSE(adv.err) << adv.err.message();
  EXPECT_TRUE(adv.value.advanced);

  auto [p, err] = f.publish(a2, {a1});
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("is not a key of"), std::string::npos) << err.message();
  const std::string retired = f.releaseKey;
  f.releaseKey = newKey;
  auto [p2, err2] = f.publish(a2, {a1});
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(f.feedJson()["sequence"], 2);
  // Promoting 1.0.0 re-signs its statement, signed by the retired key.
  ASSERT_FALSE(f.publish(a2, {a1}, "beta").err);
  EXPECT_EQ(f.feedJson("beta")["sequence"], 2);
  // The retired key can no longer rotate.
  EXPECT_TRUE(seal::RotateKey(f.trustFile, retired, newKey).err);
}

TEST(Publish, PrintsVersionSizesAndEachPatchsShare) {
  Folder f;
  const std::string a1 = f.archive("1.0.0", 20000), a2 = f.archive("1.1.0", 20000);
  const std::string ks = f.dir / "ks.json";
  WriteFileBytes(ks, keytest::KeySetJson());
  auto run = [&](const std::string& asar, std::vector<std::string> extra) {
    std::vector<std::string> args = {"publish",   "--keyset",      ks,           "--asar",
                                     asar,        "--channel",     "latest",     "--out",
                                     f.feed(),    "--release-key", f.releaseKey, "--keys",
                                     f.trustFile, "--expires-in",  "7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(RequiredEnv("KAVREL_SEAL"), args);
  };
  ASSERT_EQ(run(a1, {}).status, 0);
  auto r = run(a2, {"--from", a1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("kavrel-seal: publish: version 1\\.1\\.0 to channel latest "
                 "\\(latest\\.json\\)\n"
                 "  archive releases/1\\.1\\.0/app\\.asar: [0-9]+ bytes, sha256 [0-9a-f]{64}\n"
                 "  patch releases/1\\.1\\.0/from-[0-9a-f]{16}\\.patch from .*app-1\\.0\\.0\\.asar "
                 "\\(version 1\\.0\\.0\\): [0-9]+ bytes, [0-9]+\\.[0-9]% of the archive\n"
                 "  feed latest\\.json: signed, sequence 2, expires [0-9-]{10}T[0-9:]{8}Z\n")))
      << r.out;
  auto again = run(a2, {"--from", a1});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err,
            "kavrel-seal: publish: version 1.1.0 is not newer than 1.1.0, channel latest's "
            "latest\n");
}

// A version promoted to another channel reuses its published files only
// when its manifest opens with this run's key set.
TEST(Publish, RefusesToReuseAManifestOfAnotherKeySet) {
  Folder f;
  const std::string a1 = f.archive("1.0.0"), a2 = f.archive("1.1.0");
  ASSERT_FALSE(f.publish(a1, {}).err);
  ASSERT_FALSE(f.publish(a2, {a1}, "beta", true, keytest::OtherKeys()).err);
  auto before = Tree(f.feed());
  auto [p, err] = f.publish(a2, {a1}, "latest");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("publish: releases/1.1.0/asar.key does not vouch for "
                               "releases/1.1.0/app.asar with this --keyset"),
            std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("publish the release as a higher version"), std::string::npos);
  EXPECT_EQ(Tree(f.feed()), before);
  // The same promotion under the key set that made it goes through.
  ASSERT_FALSE(f.publish(a2, {a1}, "latest", false, keytest::OtherKeys()).err);
}

// A channel's feed does not grow with its history: an old feed that kept
// 5,000 releases (more than a reader takes) is carried on, and each publish
// after it leaves a feed of the newest release alone.
TEST(Publish, TheFeedStaysSmallWhateverTheHistory) {
  Folder f;
  json releases = json::array();
  const std::string manifest64(520, 'A');
  for (int i = 5000; i >= 1; --i) {
    const std::string v = "0." + std::to_string(i) + ".0", rel = "releases/" + v;
    releases.push_back(
        {{"version", v},
         {"archive",
          {{"path", rel + "/app.asar"}, {"size", 4321}, {"sha256", std::string(64, 'a')}}},
         {"manifest", {{"path", rel + "/asar.key"}, {"base64", manifest64}}},
         {"patches", json::array()}});
  }
  std::filesystem::create_directories(f.feed());
  const std::string old = json{
      {"kavrelFeed", 1},
      {"channel", "latest"},
      {"prereleases", false},
      {"releases", releases}}.dump(2);
  ASSERT_GT(old.size(), seal::kMaxFeedSize);
  WriteFileBytes(f.feed() + "/latest.json", old);
  // Forward only, from the old feed's newest.
  auto [lower, lerr] = f.publish(f.archive("0.4999.0"), {});
  ASSERT_TRUE(lerr);
  EXPECT_NE(lerr.message().find("is not newer than 0.5000.0"), std::string::npos) << lerr.message();

  std::string prev = f.archive("1.0.0");
  ASSERT_FALSE(f.publish(prev, {}).err);
  std::size_t first = ReadFileBytes(f.feed() + "/latest.json").size();
  EXPECT_LT(first, 64u << 10);
  for (int i = 1; i <= 20; ++i) {
    const std::string next = f.archive("1." + std::to_string(i) + ".0");
    auto [p, err] = f.publish(next, {prev});
    ASSERT_FALSE(err) << err.message();
    json feed = f.feedJson();
    ASSERT_EQ(feed["releases"].size(), 1u);
    EXPECT_EQ(feed["releases"][0]["version"], "1." + std::to_string(i) + ".0");
    // The same size as after the first, give or take the digits and a patch.
    EXPECT_LT(ReadFileBytes(f.feed() + "/latest.json").size(), first + 1024);
    EXPECT_TRUE(FileExists(f.feed() + "/releases/1." + std::to_string(i - 1) + ".0/app.asar"));
    prev = next;
  }
}

// The copy that ships is what is checked for the private key: a copy that
// holds it is never renamed in, and a release published before (unsigned)
// with the key in it is not promoted by a signed publish.
TEST(Publish, TheCopyThatShipsIsCheckedForThePrivateKey) {
  Folder f;
  const std::string packed = f.dir / "packed.asar";
  WriteFileBytes(
      packed, testing_support::MakeAsar({{"package.json", "{\"name\":\"k\",\"version\":\"1.4.0\"}"},
                                         {"keys/release.key", ReadFileBytes(f.releaseKey)}}));
  auto [k, kerr] = seal::LoadReleaseKey("test", f.releaseKey);
  ASSERT_FALSE(kerr) << kerr.message();
  const std::string next = f.dir / "next";
  auto [v, perr] = seal::Pending(keytest::Keys(), packed, next, false, nullptr, &k.needles);
  ASSERT_TRUE(perr);
  EXPECT_NE(perr.message().find("--asar " + packed + " holds the release key's private key"),
            std::string::npos)
      << perr.message();
  EXPECT_TRUE(Tree(next).empty());

  seal::PublishOptions o = f.options(packed, {}, "beta", true);
  o.releaseKey.clear();
  o.keys.clear();
  o.unsignedFeed = true;
  ASSERT_FALSE(seal::Publish(keytest::Keys(), o).err);
  auto before = Tree(f.feed());
  auto [p, err] = f.publish(packed, {}, "latest");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("holds the release key's private key"), std::string::npos)
      << err.message();
  EXPECT_EQ(Tree(f.feed()), before);
}

}  // namespace
