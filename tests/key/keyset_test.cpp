#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "key/base64.h"
#include "key/key.h"
#include "support/scratch_dir.h"
#include "test_keys.h"

namespace {

using json = nlohmann::json;
using keytest::ToBytes;
using testing_support::ScratchDir;

// PEM texts of other keys, made with OpenSSL directly.
enum class PemKind { kPublic, kPrivatePkcs8, kPrivateTraditional };

std::string PemOf(EVP_PKEY* k, PemKind kind) {
  BIO* bio = BIO_new(BIO_s_mem());
  int ok = 0;
  switch (kind) {
    case PemKind::kPublic:
      ok = PEM_write_bio_PUBKEY(bio, k);
      break;
    case PemKind::kPrivatePkcs8:
      ok = PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case PemKind::kPrivateTraditional:
      ok = PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
      break;
  }
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

const key::Pkey& EcKey() {
  static key::Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return k;
}

const key::Pkey& Rsa1024() {
  static key::Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  return k;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The PEM body lines between the BEGIN and END lines.
std::string PemBody(const std::string& pem) {
  std::size_t start = pem.find('\n') + 1;
  std::size_t end = pem.find("-----END");
  return pem.substr(start, end - start);
}

TEST(KeySet, GeneratedSetLoads) {
  const key::KeySet& ks = keytest::Keys();
  EXPECT_FALSE(ks.Usable(key::KeyUse::kOpen));
  EXPECT_FALSE(ks.Usable(key::KeyUse::kAll));
  EXPECT_EQ(ks.codeKey().size(), 32u);
  EXPECT_EQ(ks.authKey().size(), 32u);
  EXPECT_NE(ks.codeKey(), ks.authKey());
  EXPECT_EQ(ks.privateKeyPem().rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ks.publicKeyPem().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  ASSERT_NE(ks.privateKey(), nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(ks.publicKey()), 2048);

  // Each loaded value is its key item less the 16-byte IV.
  json doc = json::parse(keytest::KeySetJson());
  auto itemSize = [&](const char* name) {
    sys::Bytes b;
    EXPECT_TRUE(key::decodeBase64(doc[name].get<std::string>(), &b));
    return b.size();
  };
  EXPECT_EQ(itemSize(key::kCodeKeyByteName), 48u);
  EXPECT_EQ(itemSize(key::kAuthKeyByteName), 48u);
  EXPECT_EQ(itemSize(key::kPrivateKeyPemByteName), ks.privateKeyPem().size() + 16);
  EXPECT_EQ(itemSize(key::kPublicKeyPemByteName), ks.publicKeyPem().size() + 16);
}

TEST(KeySet, MissingFileIsAProblemNotACrash) {
  ScratchDir dir;
  const std::string path = dir / "absent.json";
  key::KeySet ks = key::LoadKeySet(path);
  for (auto use : {key::KeyUse::kOpen, key::KeyUse::kAll}) {
    sys::Error err = ks.Usable(use);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("key set unusable: open " + path + ": ", 0), 0u) << err.message();
  }
}

TEST(KeySet, LoadsFromFile) {
  ScratchDir dir;
  testing_support::WriteFileBytes(dir / "k.json", keytest::KeySetJson());
  key::KeySet ks = key::LoadKeySet(dir / "k.json");
  // The file is read whole at load; the keys are opened later, from memory.
  std::filesystem::remove(dir / "k.json");
  EXPECT_FALSE(ks.Usable(key::KeyUse::kAll));
  EXPECT_EQ(ks.codeKey(), keytest::Keys().codeKey());
}

// Each kind of problem in the stored set, and what it costs: `openOk` says
// whether opening sealed files (code, auth and public key) still works.
TEST(KeySet, ProblemsAreRecordedPerUse) {
  json good = json::parse(keytest::KeySetJson());
  sys::Bytes gate;
  ASSERT_TRUE(key::decodeBase64(good[key::kLifeGateKeyName].get<std::string>(), &gate));
  auto item = [&](const std::string& value) {
    return key::encodeBase64(key::encodeAes(gate, ToBytes(value)).value);
  };
  const std::string otherPrivate = keytest::OtherKeys().privateKeyPem();
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool openOk;
    const char* problem;  // expected text after "key set unusable: "
  } cases[] = {
      {"extra members ignored", [](json& d) { d["comment"] = 5; }, true, nullptr},
      {"Base64 with line breaks",
       [](json& d) {
         std::string v = d["publicKeyPemByte"];
         d["publicKeyPemByte"] = v.substr(0, 64) + "\r\n" + v.substr(64);
       },
       true, nullptr},
      {"gate key missing", [](json& d) { d.erase("lifeGateKey"); }, false,
       "lifeGateKey is missing"},
      {"code key missing", [](json& d) { d.erase("codeKeyByte"); }, false,
       "codeKeyByte is missing"},
      {"auth key missing", [](json& d) { d.erase("authKeyByte"); }, false,
       "authKeyByte is missing"},
      {"public key missing", [](json& d) { d.erase("publicKeyPemByte"); }, false,
       "publicKeyPemByte is missing"},
      {"private key missing", [](json& d) { d.erase("privateKeyPemByte"); }, true,
       "privateKeyPemByte is missing"},
      {"value not a text", [](json& d) { d["authKeyByte"] = 48; }, false,
       "authKeyByte is not a text"},
      {"gate key not Base64", [](json& d) { d["lifeGateKey"] = "not base64!"; }, false,
       "lifeGateKey is not Base64"},
      {"code key not Base64", [](json& d) { d["codeKeyByte"] = "QUJD\tREVG"; }, false,
       "codeKeyByte is not Base64"},
      {"private key not Base64", [](json& d) { d["privateKeyPemByte"] = "QQ"; }, true,
       "privateKeyPemByte is not Base64"},
      {"gate key 31 bytes",
       [](json& d) { d["lifeGateKey"] = key::encodeBase64(keytest::PatternBytes(31)); }, false,
       "lifeGateKey has 31 bytes, want 32"},
      {"code item 47 bytes", [&](json& d) { d["codeKeyByte"] = item(std::string(31, 'k')); }, false,
       "codeKeyByte has 47 bytes, want 48"},
      {"auth item 64 bytes", [&](json& d) { d["authKeyByte"] = item(std::string(48, 'k')); }, false,
       "authKeyByte has 64 bytes, want 48"},
      {"public item shorter than an IV",
       [](json& d) { d["publicKeyPemByte"] = key::encodeBase64(keytest::PatternBytes(15)); }, false,
       "publicKeyPemByte has 15 bytes, want at least 16"},
      {"public key of another algorithm",
       [&](json& d) { d["publicKeyPemByte"] = item(PemOf(EcKey().get(), PemKind::kPublic)); },
       false, "publicKeyPemByte holds no RSA public key"},
      {"public key text is garbage", [&](json& d) { d["publicKeyPemByte"] = item("hello"); }, false,
       "publicKeyPemByte holds no RSA public key"},
      {"public key of 1024 bits",
       [&](json& d) { d["publicKeyPemByte"] = item(PemOf(Rsa1024().get(), PemKind::kPublic)); },
       false, "the public key has 1024 bits, want 2048"},
      {"items under another gate key",
       [](json& d) { d["lifeGateKey"] = key::encodeBase64(keytest::PatternBytes(32)); }, false,
       "publicKeyPemByte holds no RSA public key"},
      {"private key of another pair", [&](json& d) { d["privateKeyPemByte"] = item(otherPrivate); },
       true, "the private key and the public key are not one pair"},
      {"private key text is garbage", [&](json& d) { d["privateKeyPemByte"] = item("x"); }, true,
       "privateKeyPemByte holds no RSA private key"},
      {"private key in PKCS #8 form",
       [&](json& d) {
         key::Pkey k = key::privatePemToKey(keytest::Keys().privateKeyPem());
         d["privateKeyPemByte"] = item(PemOf(k.get(), PemKind::kPrivatePkcs8));
       },
       true, "privateKeyPemByte holds no RSA private key"},
      {"private key of 1024 bits",
       [&](json& d) {
         d["privateKeyPemByte"] = item(PemOf(Rsa1024().get(), PemKind::kPrivateTraditional));
       },
       true, "the private key has 1024 bits, want 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = good;
    c.change(doc);
    key::KeySet ks = key::ParseKeySet(doc.dump(), "k.json");
    sys::Error open = ks.Usable(key::KeyUse::kOpen);
    sys::Error all = ks.Usable(key::KeyUse::kAll);
    EXPECT_EQ(!open, c.openOk) << open.message();
    if (c.problem) {
      ASSERT_TRUE(all);
      EXPECT_EQ(all.message(), std::string("key set unusable: ") + c.problem);
      if (!c.openOk) {
        EXPECT_EQ(open.message(), all.message());
      }
    } else {
      EXPECT_FALSE(all) << all.message();
    }
  }
}

TEST(KeySet, NotAJsonObject) {
  for (const char* text : {"", "{", "[1,2]", "\"text\"", "{\"lifeGateKey\": }"}) {
    key::KeySet ks = key::ParseKeySet(text, "k.json");
    sys::Error err = ks.Usable(key::KeyUse::kOpen);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().rfind("key set unusable: k.json: not ", 0), 0u) << err.message();
  }
}

// The first well-formed PEM block counts, whatever its label or headers.
TEST(PemToKey, PublicKeyTexts) {
  const std::string pem = keytest::Keys().publicKeyPem();
  const std::string body = PemBody(pem);
  const std::string priv = keytest::Keys().privateKeyPem();
  struct Case {
    const char* name;
    std::string text;
    bool key;
  } cases[] = {
      {"as made", pem, true},
      {"odd label", ReplaceAll(pem, "PUBLIC KEY", "KAVREL THING"), true},
      {"headers",
       "-----BEGIN PUBLIC KEY-----\nComment: a key\nX-Origin: test\n\n" + body +
           "-----END PUBLIC KEY-----\n",
       true},
      {"text around", "some words before\r\nand more\n" + pem + "and after\n", true},
      {"CRLF line ends", ReplaceAll(pem, "\n", "\r\n"), true},
      {"broken block first", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n" + pem,
       true},
      {"private block first", priv + pem, false},
      {"elliptic-curve key", PemOf(EcKey().get(), PemKind::kPublic), false},
      {"no PEM at all", "hello", false},
      {"empty", "", false},
      {"unterminated", pem.substr(0, pem.size() - 10), false},
  };
  for (const Case& c : cases) {
    key::Pkey k = key::publicPemToKey(c.text);
    EXPECT_EQ(k != nullptr, c.key) << c.name;
    if (k) {
      EXPECT_EQ(EVP_PKEY_eq(k.get(), keytest::Keys().publicKey()), 1) << c.name;
    }
  }
}

TEST(PemToKey, PrivateKeyTexts) {
  const std::string pem = keytest::Keys().privateKeyPem();
  key::Pkey k8src = key::privatePemToKey(pem);
  ASSERT_TRUE(k8src);
  struct Case {
    const char* name;
    std::string text;
    bool key;
  } cases[] = {
      {"as made", pem, true},
      {"odd label", ReplaceAll(pem, "RSA PRIVATE KEY", "SECRET"), true},
      {"text around", "before\n" + pem + "after", true},
      {"PKCS #8", PemOf(k8src.get(), PemKind::kPrivatePkcs8), false},
      {"elliptic-curve key", PemOf(EcKey().get(), PemKind::kPrivateTraditional), false},
      {"public key", keytest::Keys().publicKeyPem(), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    key::Pkey k = key::privatePemToKey(c.text);
    EXPECT_EQ(k != nullptr, c.key) << c.name;
    if (k) {
      EXPECT_EQ(EVP_PKEY_eq(k.get(), keytest::Keys().publicKey()), 1) << c.name;
    }
  }
}

}  // namespace
