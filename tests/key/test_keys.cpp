#include "test_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "seal_tool.h"
#include "support/scratch_dir.h"
#include "sys/path.h"

namespace keytest {

namespace {

// The build makes the key sets once (KC_TEST_KEYSETS names their folder),
// so that test processes do not each generate RSA keys: that takes about a
// minute in 32-bit Wine under qemu. Without it, a fresh set is generated.
std::string generate(const char* name) {
  if (const char* dir = std::getenv("KC_TEST_KEYSETS"); dir && *dir) {
    return testing_support::ReadFileBytes(sys::JoinPath({dir, name}));
  }
  auto [json, err] = seal::MakeKeySetJson();
  EXPECT_FALSE(err) << err.message();
  return json;
}

key::KeySet load(const std::string& json) {
  key::KeySet ks = key::ParseKeySet(json, "test key set");
  auto err = ks.Usable(key::KeyUse::kAll);
  EXPECT_FALSE(err) << err.message();
  return ks;
}

}  // namespace

const std::string& KeySetJson() {
  static const std::string json = generate("keyset.json");
  return json;
}

const key::KeySet& Keys() {
  static const key::KeySet ks = load(KeySetJson());
  return ks;
}

const std::string& OtherKeySetJson() {
  static const std::string json = generate("other-keyset.json");
  return json;
}

const key::KeySet& OtherKeys() {
  static const key::KeySet ks = load(OtherKeySetJson());
  return ks;
}

sys::Bytes ToBytes(std::string_view s) { return sys::Bytes(s.begin(), s.end()); }

std::string ToString(const sys::Bytes& b) { return std::string(b.begin(), b.end()); }

sys::Bytes PatternBytes(std::size_t n) {
  sys::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

sys::Bytes SealWith(const sys::Bytes& codeKey, EVP_PKEY* privateKey, const sys::Bytes& authKey,
                    const sys::Bytes& payload) {
  auto [inner, err] = key::encodeAes(codeKey, payload);
  EXPECT_FALSE(err) << err.message();
  auto [sig, serr] = key::signPSS(privateKey, inner);
  EXPECT_FALSE(serr) << serr.message();
  auto [file, aerr] = key::authEncrypt(authKey, inner, sig);
  EXPECT_FALSE(aerr) << aerr.message();
  return file;
}

}  // namespace keytest
