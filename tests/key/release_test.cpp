// Release signing: envelopes, the trust file and its advance, statements,
// and Node's crypto as an outside implementation of the same formats.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "key/base64.h"
#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "key/trust.h"
#include "release_signer.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "sys/path.h"

namespace {

using nlohmann::json;
using releasetest::NewKey;
using releasetest::RootEnvelope;
using releasetest::TrustFileOf;

sys::Bytes B(const std::string& s) { return sys::Bytes(s.begin(), s.end()); }
std::string S(const sys::Bytes& b) { return std::string(b.begin(), b.end()); }

const key::ReleaseKey& KeyA() {
  static const key::ReleaseKey k = NewKey();
  return k;
}
const key::ReleaseKey& KeyB() {
  static const key::ReleaseKey k = NewKey();
  return k;
}

bool ParsesAndVerifies(const std::string& text, const char* type,
                       const std::vector<key::PublicKey>& trusted) {
  auto [e, err] = key::ParseEnvelope(B(text));
  return !err && key::VerifyEnvelope(e, type, trusted);
}

TEST(Envelope, PreAuthEncodingIsDsseV1) {
  EXPECT_EQ(S(key::PreAuthEncoding("t/x", B("hello"))), "DSSEv1 3 t/x 5 hello");
  EXPECT_EQ(S(key::PreAuthEncoding("", {})), "DSSEv1 0  0 ");
}

// One signed envelope changed in one way per case.
TEST(Envelope, Table) {
  const std::string good =
      releasetest::Signed(KeyA(), key::kReleasePayloadType, R"({"kavrelRelease":1})");
  const std::vector<key::PublicKey> trusted{KeyA().publicKey()};
  const std::string otherSig = json::parse(releasetest::Signed(
      KeyB(), key::kReleasePayloadType, R"({"kavrelRelease":1})"))["signatures"][0]["sig"];
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // null: the text is `raw`
    std::string raw;
    bool parses, verifies;
  };
  const std::vector<Case> cases = {
      {"as signed", [](json&) {}, "", true, true},
      {"other members ignored", [](json& j) { j["note"] = "x"; }, "", true, true},
      {"payload changed",
       [](json& j) { j["payload"] = key::encodeBase64(B(R"({"kavrelRelease":2})")); }, "", true,
       false},
      {"type changed", [](json& j) { j["payloadType"] = key::kRootPayloadType; }, "", true, false},
      {"payload not Base64", [](json& j) { j["payload"] = "eyJ*"; }, "", false, false},
      {"payload without padding", [](json& j) { j["payload"] = "eyJ"; }, "", false, false},
      {"payload with a line break",
       [](json& j) {
         std::string p = j["payload"];
         j["payload"] = p.substr(0, 4) + "\n" + p.substr(4);
       },
       "", false, false},
      {"payload not a string", [](json& j) { j["payload"] = 5; }, "", false, false},
      {"no payloadType", [](json& j) { j.erase("payloadType"); }, "", false, false},
      {"sig of 63 bytes",
       [](json& j) { j["signatures"][0]["sig"] = key::encodeBase64(sys::Bytes(63, 1)); }, "", false,
       false},
      {"sig of 65 bytes",
       [](json& j) { j["signatures"][0]["sig"] = key::encodeBase64(sys::Bytes(65, 1)); }, "", false,
       false},
      {"keyid upper case",
       [](json& j) {
         std::string id = j["signatures"][0]["keyid"];
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["signatures"][0]["keyid"] = id;
       },
       "", false, false},
      {"keyid short", [](json& j) { j["signatures"][0]["keyid"] = std::string(63, 'a'); }, "",
       false, false},
      {"no signatures", [](json& j) { j["signatures"] = json::array(); }, "", false, false},
      {"nine signatures",
       [](json& j) {
         for (int i = 0; i < 8; ++i) j["signatures"].push_back(j["signatures"][0]);
       },
       "", false, false},
      {"eight signatures",
       [](json& j) {
         for (int i = 0; i < 7; ++i) j["signatures"].push_back(j["signatures"][0]);
       },
       "", true, true},
      {"untrusted key's signature",
       [&](json& j) {
         j["signatures"][0] = {{"keyid", KeyB().publicKey().keyId}, {"sig", otherSig}};
       },
       "", true, false},
      {"another key's sig under the trusted key id",
       [&](json& j) { j["signatures"][0]["sig"] = otherSig; }, "", true, false},
      {"trusted signature after an untrusted one",
       [&](json& j) {
         const json untrusted = {{"keyid", KeyB().publicKey().keyId}, {"sig", otherSig}};
         j["signatures"].insert(j["signatures"].begin(), untrusted);
       },
       "", true, true},
      {"not JSON", nullptr, "{", false, false},
      {"an array", nullptr, "[]", false, false},
      {"byte-order mark", nullptr, "\xEF\xBB\xBF" + good, false, false},
      {"NUL byte after the object", nullptr, good + std::string(1, '\0'), false, false},
      {"over 64 KiB", nullptr,
       good.substr(0, good.size() - 1) + ",\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.raw;
    if (c.edit) {
      json j = json::parse(good);
      c.edit(j);
      text = j.dump();
    }
    auto [e, err] = key::ParseEnvelope(B(text));
    EXPECT_EQ(!err, c.parses) << err.message();
    if (!err) {
      EXPECT_EQ(key::VerifyEnvelope(e, key::kReleasePayloadType, trusted), c.verifies);
    }
  }
  // The type asked for is part of what is signed.
  auto [e, err] = key::ParseEnvelope(B(good));
  ASSERT_FALSE(err);
  // Written again as parsed (a root carried into another trust file).
  EXPECT_EQ(key::EnvelopeText(e), good);
  EXPECT_FALSE(key::VerifyEnvelope(e, key::kRootPayloadType, trusted));
  EXPECT_FALSE(key::VerifyEnvelope(e, key::kReleasePayloadType, {}));
}

TEST(ReleaseKey, PemRoundTripAndRefusals) {
  auto [pem, err] = KeyA().PrivateKeyPem();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto [back, loadErr] = key::LoadPrivateKey(B(pem));
  ASSERT_FALSE(loadErr) << loadErr.message();
  EXPECT_EQ(back.publicKey().keyId, KeyA().publicKey().keyId);
  EXPECT_EQ(back.publicKey().spki.size(), key::kEd25519SpkiSize);

  // Not a key, an RSA key, an encrypted key (no passphrase prompt), a
  // public key: refused, and the message quotes nothing of the input.
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE "
      "KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgzhEDR\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  for (const std::string& bad :
       {std::string(), std::string("hello"), encrypted, pem.substr(0, pem.size() / 2)}) {
    auto [k, e] = key::LoadPrivateKey(B(bad));
    EXPECT_TRUE(e);
    EXPECT_FALSE(k.isLoaded());
    EXPECT_EQ(e.message().find("MC4C"), std::string::npos);
  }
  // A public key's DER in a form other than the canonical 44 bytes.
  sys::Bytes der = KeyA().publicKey().spki;
  EXPECT_FALSE(key::ParsePublicKey(der).err);
  der.push_back(0);
  EXPECT_TRUE(key::ParsePublicKey(der).err);
  EXPECT_TRUE(key::ParsePublicKey(sys::Bytes(44, 0x30)).err);
}

// Root payloads made by hand, for cases SignEnvelope's helpers never make.
std::string RootWith(const std::string& payload, const std::vector<const key::ReleaseKey*>& by) {
  auto [text, err] = key::SignEnvelope(by, key::kRootPayloadType, B(payload));
  EXPECT_FALSE(err);
  return text;
}
json Pub(const key::ReleaseKey& k) {
  return {{"keyid", k.publicKey().keyId}, {"publicKey", key::encodeBase64(k.publicKey().spki)}};
}

TEST(TrustFile, Table) {
  const key::ReleaseKey &a = KeyA(), &b = KeyB();
  const key::ReleaseKey k3 = NewKey();
  const std::string r1 = RootEnvelope(1, {&a}, {&a});
  const std::string r2 = RootEnvelope(2, {&b}, {&a, &b});
  const std::string r3 = RootEnvelope(3, {&k3, &a}, {&b, &k3});
  json wrongId = {{"kavrelRoot", 1}, {"version", 1}, {"keys", {Pub(a)}}};
  wrongId["keys"][0]["keyid"] = b.publicKey().keyId;
  json twice = {{"kavrelRoot", 1}, {"version", 1}, {"keys", {Pub(a), Pub(a)}}};
  json nine = {{"kavrelRoot", 1}, {"version", 1}, {"keys", json::array()}};
  std::vector<key::ReleaseKey> many;
  for (int i = 0; i < 9; ++i) many.push_back(NewKey());
  for (auto& k : many) nine["keys"].push_back(Pub(k));
  json none = {{"kavrelRoot", 1}, {"version", 1}, {"keys", json::array()}};
  std::vector<std::string> sixtyFive{r1};
  for (std::uint64_t v = 2; v <= 65; ++v) sixtyFive.push_back(RootEnvelope(v, {&a}, {&a}));
  std::vector<std::string> sixtyFour(sixtyFive.begin(), sixtyFive.end() - 1);

  struct Case {
    const char* name;
    std::string text;
    std::size_t roots;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"root 1", TrustFileOf({r1}), 1},
      {"a rotation", TrustFileOf({r1, r2}), 2},
      {"two rotations", TrustFileOf({r1, r2, r3}), 3},
      {"64 roots", TrustFileOf(sixtyFour), 64},
      {"65 roots", TrustFileOf(sixtyFive), 0},
      {"no roots", TrustFileOf({}), 0},
      {"root 1 signed by a key not its own", TrustFileOf({RootEnvelope(1, {&a}, {&b})}), 0},
      {"root 2 signed by its own key only", TrustFileOf({r1, RootEnvelope(2, {&b}, {&b})}), 0},
      {"root 2 signed by the old key only", TrustFileOf({r1, RootEnvelope(2, {&b}, {&a})}), 0},
      {"versions 1, 3", TrustFileOf({r1, RootEnvelope(3, {&b}, {&a, &b})}), 0},
      {"starts at version 2", TrustFileOf({RootEnvelope(2, {&a}, {&a})}), 0},
      {"root 2 twice", TrustFileOf({r1, r2, r2}), 0},
      {"a key id that is not its key's", TrustFileOf({RootWith(wrongId.dump(), {&a})}), 0},
      {"a key listed twice", TrustFileOf({RootWith(twice.dump(), {&a})}), 0},
      {"nine keys", TrustFileOf({RootWith(nine.dump(), {&many[0]})}), 0},
      {"no keys", TrustFileOf({RootWith(none.dump(), {&a})}), 0},
      {"kavrelRoot 2",
       TrustFileOf(
           {RootWith(R"({"kavrelRoot":2,"version":1,"keys":[)" + Pub(a).dump() + "]}", {&a})}),
       0},
      {"a root of the release type",
       TrustFileOf({releasetest::Signed(a, key::kReleasePayloadType,
                                        S(key::RootPayload(1, {a.publicKey()})))}),
       0},
      {"kavrelKeys 2", R"({"kavrelKeys":2,"roots":[)" + r1 + "]}", 0},
      {"not an object", "[]", 0},
      {"over 64 KiB",
       R"({"kavrelKeys":1,"pad":")" + std::string(64 * 1024, 'x') + R"(","roots":[)" + r1 + "]}",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, err] = key::ParseTrustFile(B(c.text));
    if (c.roots == 0) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(t.roots.size(), c.roots);
    EXPECT_EQ(t.last().version, c.roots);
  }
}

TEST(TrustFile, AdvanceFollowsTheChainFromTheCurrentRoot) {
  const key::ReleaseKey &a = KeyA(), &b = KeyB();
  const key::ReleaseKey k3 = NewKey(), k4 = NewKey();
  const std::string r1 = RootEnvelope(1, {&a}, {&a});
  const std::string r2 = RootEnvelope(2, {&b}, {&a, &b});
  const std::string r3 = RootEnvelope(3, {&k3}, {&b, &k3});
  auto [installed, err] = key::ParseTrustFile(B(TrustFileOf({r1})));
  ASSERT_FALSE(err);
  const key::Root root1 = installed.last();

  struct Case {
    const char* name;
    const key::Root* from;
    std::string offered;
    std::uint64_t version;  // 0: refused
    bool advanced;
  };
  auto [two, twoErr] = key::ParseTrustFile(B(TrustFileOf({r1, r2})));
  ASSERT_FALSE(twoErr);
  const key::Root root2 = two.last();
  // A chain of its own: root 1 with key c, root 2 with d signed by c and d.
  const std::string fork =
      TrustFileOf({RootEnvelope(1, {&k3}, {&k3}), RootEnvelope(2, {&k4}, {&k3, &k4})});
  const std::vector<Case> cases = {
      {"the same file", &root1, TrustFileOf({r1}), 1, false},
      {"one rotation", &root1, TrustFileOf({r1, r2}), 2, true},
      {"two rotations at once", &root1, TrustFileOf({r1, r2, r3}), 3, true},
      {"from root 2", &root2, TrustFileOf({r1, r2, r3}), 3, true},
      {"an older file", &root2, TrustFileOf({r1}), 2, false},
      {"another publisher's chain", &root1, fork, 0, false},
      {"a broken file", &root1, TrustFileOf({r1, RootEnvelope(2, {&b}, {&b})}), 0, false},
      {"not a trust file", &root1, "{}", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [adv, aerr] = key::AdvanceTrust(*c.from, B(c.offered));
    if (c.version == 0) {
      EXPECT_TRUE(aerr);
      continue;
    }
    ASSERT_FALSE(aerr) << aerr.message();
    EXPECT_EQ(adv.current.version, c.version);
    EXPECT_EQ(adv.advanced, c.advanced);
  }

  // After a rotation the retired key signs nothing that is trusted.
  const std::string byA = releasetest::Signed(a, key::kReleasePayloadType, "{}");
  const std::string byB = releasetest::Signed(b, key::kReleasePayloadType, "{}");
  EXPECT_TRUE(ParsesAndVerifies(byA, key::kReleasePayloadType, root1.keys));
  EXPECT_FALSE(ParsesAndVerifies(byA, key::kReleasePayloadType, root2.keys));
  EXPECT_TRUE(ParsesAndVerifies(byB, key::kReleasePayloadType, root2.keys));
}

TEST(Statement, Table) {
  const json good =
      json::parse(R"({"kavrelRelease":1,"version":"1.1.0+b.7","channels":["latest","beta"],
    "archive":{"size":329453,"sha256":")" +
                  std::string(64, 'a') + R"("},
    "manifest":{"sha256":")" +
                  std::string(64, 'b') + R"("},
    "patches":[{"size":354,"sha256":")" +
                  std::string(64, 'c') + R"(","baseSha256":")" + std::string(64, 'd') +
                  R"(","newSize":329453}],"extra":[1]})");
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, true},
      {"no patches", [](json& j) { j["patches"] = json::array(); }, true},
      {"a size written 329453.0",
       [](json& j) {
         j["archive"]["size"] = 329453.0;
         j["patches"][0]["newSize"] = 329453.0;
       },
       true},
      {"size 2^53 - 1",
       [](json& j) {
         j["archive"]["size"] = (1ull << 53) - 1;
         j["patches"] = json::array();
       },
       true},
      {"size 2^53",
       [](json& j) {
         j["archive"]["size"] = 1ull << 53;
         j["patches"] = json::array();
       },
       false},
      {"size -1", [](json& j) { j["archive"]["size"] = -1; }, false},
      {"size 1.5", [](json& j) { j["archive"]["size"] = 1.5; }, false},
      {"size a string", [](json& j) { j["archive"]["size"] = "329453"; }, false},
      {"kavrelRelease 2", [](json& j) { j["kavrelRelease"] = 2; }, false},
      {"version with a v", [](json& j) { j["version"] = "v1.1.0"; }, false},
      {"version 01.1.0", [](json& j) { j["version"] = "01.1.0"; }, false},
      {"no version", [](json& j) { j.erase("version"); }, false},
      {"no channels", [](json& j) { j["channels"] = json::array(); }, false},
      {"a channel with a space", [](json& j) { j["channels"][0] = "la test"; }, false},
      {"a channel twice", [](json& j) { j["channels"][1] = "latest"; }, false},
      {"archive sha256 upper case", [](json& j) { j["archive"]["sha256"] = std::string(64, 'A'); },
       false},
      {"archive sha256 short", [](json& j) { j["archive"]["sha256"] = std::string(62, 'a'); },
       false},
      {"no manifest", [](json& j) { j.erase("manifest"); }, false},
      {"no patches member", [](json& j) { j.erase("patches"); }, false},
      {"a patch's newSize not the archive's", [](json& j) { j["patches"][0]["newSize"] = 1; },
       false},
      {"a patch without baseSha256", [](json& j) { j["patches"][0].erase("baseSha256"); }, false},
      {"a patch that is a number", [](json& j) { j["patches"][0] = 1; }, false},
      {"rollout, name, date and notes",
       [](json& j) {
         j["rollout"] = 1;
         j["name"] = std::string(256, 'n');
         j["date"] = "2027-01-03T12:00:00Z";
         j["releaseNotes"] = std::string(16384, 'x');
       },
       true},
      {"rollout 100.0", [](json& j) { j["rollout"] = 100.0; }, true},
      {"rollout 0", [](json& j) { j["rollout"] = 0; }, false},
      {"rollout 101", [](json& j) { j["rollout"] = 101; }, false},
      {"rollout a string", [](json& j) { j["rollout"] = "50"; }, false},
      {"name of 257 bytes", [](json& j) { j["name"] = std::string(257, 'n'); }, false},
      {"name a number", [](json& j) { j["name"] = 1; }, false},
      {"date without Z", [](json& j) { j["date"] = "2027-01-03T12:00:00"; }, false},
      {"date empty", [](json& j) { j["date"] = ""; }, false},
      {"notes of 16385 bytes", [](json& j) { j["releaseNotes"] = std::string(16385, 'x'); }, false},
      {"notes null", [](json& j) { j["releaseNotes"] = nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = good;
    c.edit(j);
    auto [st, err] = key::ParseStatement(B(j.dump()));
    EXPECT_EQ(!err, c.ok) << err.message();
  }
  auto [st, err] = key::ParseStatement(B(good.dump()));
  ASSERT_FALSE(err);
  EXPECT_EQ(st.version, "1.1.0+b.7");
  EXPECT_EQ(st.channels, (std::vector<std::string>{"latest", "beta"}));
  EXPECT_EQ(st.archiveSize, 329453u);
  EXPECT_EQ(st.manifestSha256, std::string(64, 'b'));
  ASSERT_EQ(st.patches.size(), 1u);
  EXPECT_EQ(st.patches[0].baseSha256, std::string(64, 'd'));
  EXPECT_EQ(st.rollout, 0u);
  EXPECT_EQ(st.name, "");
  // What the publisher writes reads back the same, with and without the
  // optional members; without them it is the statement of before, byte for
  // byte.
  auto [again, againErr] = key::ParseStatement(key::StatementPayload(st));
  ASSERT_FALSE(againErr);
  EXPECT_EQ(key::StatementPayload(again), key::StatementPayload(st));
  const sys::Bytes plain = key::StatementPayload(st);
  EXPECT_EQ(std::string(plain.begin(), plain.end()).find("rollout"), std::string::npos);
  st.rollout = 25;
  st.name = "Kavrel 1.1";
  st.date = "2027-01-03T12:00:00Z";
  st.releaseNotes = "line 1\nline \"2\"";
  auto [full, fullErr] = key::ParseStatement(key::StatementPayload(st));
  ASSERT_FALSE(fullErr) << fullErr.message();
  EXPECT_EQ(full.rollout, 25u);
  EXPECT_EQ(full.name, st.name);
  EXPECT_EQ(full.date, st.date);
  EXPECT_EQ(full.releaseNotes, st.releaseNotes);
}

// A whole release's statement (kavrelRelease 2): the paths it may list are
// those that cannot leave the installation, clash on Windows or name what
// the installer and the trust rules own; a format-1 reader refuses it.
TEST(Statement, WholeReleaseFiles) {
  const std::string sha(64, 'a');
  const json good = {{"kavrelRelease", 2},
                     {"version", "2.0.0"},
                     {"channels", {"latest"}},
                     {"floor", "1.5.0"},
                     {"files",
                      {{{"path", "Kavrel.exe"}, {"size", 10}, {"sha256", sha}},
                       {{"path", "locales/en-US.pak"}, {"size", 0}, {"sha256", sha}},
                       {{"path", "keys/asar.key"}, {"size", 1}, {"sha256", sha}}}}};
  struct Case {
    const char* name;
    const char* path;  // replaces the second file's
    bool ok;
  };
  const Case cases[] = {
      {"a folder and a name", "resources/app.asar", true},
      {"a space and a plus", "locales/x y+z.pak", true},
      {"..", "../outside.dll", false},
      {".", "./Kavrel.dll", false},
      {"absolute", "/etc/passwd", false},
      {"a backslash", "locales\\en.pak", false},
      {"a drive", "C:/x.dll", false},
      {"an empty name", "locales//en.pak", false},
      {"a trailing dot", "Kavrel.dll.", false},
      {"the state folder", ".KAVREL/state.json", false},
      {"the client", "Kavrel-Client.exe", false},
      {"the key set", "kavrel-client.keyset.json", false},
      {"the trust file", "keys/release-keys.json", false},
      {"the lock", "keys/kavrel-client.lock", false},
      {"twice, case apart", "KAVREL.EXE", false},
      {"a file that is a folder too", "Kavrel.exe/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = good;
    j["files"][1]["path"] = c.path;
    auto [st, err] = key::ParseWholeStatement(B(j.dump()));
    EXPECT_EQ(!err, c.ok) << err.message();
  }
  json noFiles = good;
  noFiles["files"] = json::array();
  EXPECT_TRUE(key::ParseWholeStatement(B(noFiles.dump())).err);
  json badFloor = good;
  badFloor["floor"] = "v1";
  EXPECT_TRUE(key::ParseWholeStatement(B(badFloor.dump())).err);
  EXPECT_TRUE(key::ParseStatement(B(good.dump())).err) << "a format-1 reader must refuse it";

  auto [st, err] = key::ParseWholeStatement(B(good.dump()));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(st.floor, "1.5.0");
  ASSERT_EQ(st.files.size(), 3u);
  EXPECT_EQ(st.files[0].size, 10u);
  auto [again, againErr] = key::ParseWholeStatement(key::WholeStatementPayload(st));
  ASSERT_FALSE(againErr);
  EXPECT_EQ(key::WholeStatementPayload(again), key::WholeStatementPayload(st));
}

// Documents made by Node's crypto (make_release_fixture.js), read here;
// and Ed25519 being deterministic, our signature with Node's key is Node's.
TEST(NodeCrypto, DocumentsAndSignaturesAgree) {
  const json fx = json::parse(testing_support::ReadFileBytes(sys::JoinPath(
      {testing_support::RequiredEnv("KC_RELEASE_FIXTURE_DIR"), "release-node.json"})));
  auto [k, err] = key::LoadPrivateKey(B(fx["privateKeyPem"]));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(key::encodeBase64(k.publicKey().spki), fx["publicKey"]);
  EXPECT_EQ(k.publicKey().keyId, fx["keyid"]);
  sys::Bytes message, nodeSig;
  ASSERT_TRUE(key::decodeBase64(fx["message"].get<std::string>(), &message));
  ASSERT_TRUE(key::decodeBase64(fx["messageSig"].get<std::string>(), &nodeSig));
  const sys::Bytes pae = key::PreAuthEncoding(key::kReleasePayloadType, message);
  EXPECT_TRUE(key::VerifySignature(k.publicKey(), pae, nodeSig));
  auto [ours, signErr] = k.Sign(pae);
  ASSERT_FALSE(signErr);
  EXPECT_EQ(ours, nodeSig);

  auto [trust, trustErr] = key::ParseTrustFile(B(fx["trustFile"]));
  ASSERT_FALSE(trustErr) << trustErr.message();
  ASSERT_EQ(trust.roots.size(), 2u);
  EXPECT_EQ(trust.roots[0].keys[0].keyId, fx["keyid"]);
  auto [e, envErr] = key::ParseEnvelope(B(fx["statement"]));
  ASSERT_FALSE(envErr);
  EXPECT_TRUE(key::VerifyEnvelope(e, key::kReleasePayloadType, trust.last().keys));
  EXPECT_FALSE(key::VerifyEnvelope(e, key::kReleasePayloadType, trust.roots[0].keys));
  auto [st, stErr] = key::ParseStatement(e.payload);
  ASSERT_FALSE(stErr) << stErr.message();
  EXPECT_EQ(st.version, "1.2.0-beta.1+build.7");
}

// The reverse, live: Node verifies an envelope and a trust file made here.
TEST(NodeCrypto, NodeVerifiesOurDocuments) {
  const char* node = std::getenv("KC_NODE");
  if (!node || !*node) GTEST_SKIP() << "no node here (the win32 suite)";
  testing_support::ScratchDir dir;
  const key::ReleaseKey &a = KeyA(), &b = KeyB();
  const std::string trust =
      TrustFileOf({RootEnvelope(1, {&a}, {&a}), RootEnvelope(2, {&b}, {&a, &b})});
  const std::string statement =
      releasetest::Signed(b, key::kReleasePayloadType, "{\"kavrelRelease\":1,\"x\":\"\xc3\xa9\"}");
  testing_support::WriteFileBytes(dir / "trust.json", trust);
  testing_support::WriteFileBytes(dir / "statement.json", statement);
  const char* script = R"JS(
const crypto = require('node:crypto'), fs = require('node:fs');
const pae = (t, p) => Buffer.concat([Buffer.from(`DSSEv1 ${Buffer.byteLength(t)} ${t} ${p.length} `), p]);
const check = (env, keys) => env.signatures.some((s) => {
  const k = keys.find((k) => k.keyid === s.keyid);
  return k && crypto.verify(null, pae(env.payloadType, Buffer.from(env.payload, 'base64')),
    { key: Buffer.from(k.publicKey, 'base64'), format: 'der', type: 'spki' }, Buffer.from(s.sig, 'base64'));
});
const trust = JSON.parse(fs.readFileSync(process.argv[1]));
let keys = null;
for (const r of trust.roots) {
  const p = JSON.parse(Buffer.from(r.payload, 'base64'));
  for (const k of p.keys) {
    const id = crypto.createHash('sha256').update(Buffer.from(k.publicKey, 'base64')).digest('hex');
    if (id !== k.keyid) process.exit(3);
  }
  if (!check(r, p.keys) || (keys && !check(r, keys))) process.exit(4);
  keys = p.keys;
}
process.exit(check(JSON.parse(fs.readFileSync(process.argv[2])), keys) ? 0 : 5);
)JS";
  testing_support::RunResult r =
      testing_support::RunProgram(node, {"-e", script, dir / "trust.json", dir / "statement.json"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
