// Files made by the independent Python implementation (oracle.py), opened
// by ours. The files are made natively before this test runs.
#include <gtest/gtest.h>

#include "key/key.h"
#include "support/scratch_dir.h"
#include "sys/path.h"
#include "test_keys.h"

namespace {

using testing_support::RequiredEnv;

std::string Fixture(const std::string& name) {
  return sys::JoinPath({RequiredEnv("KC_ORACLE_DIR"), name});
}

TEST(Oracle, OpensItsFiles) {
  key::KeySet ks = key::LoadKeySet(Fixture("keyset.json"));
  sys::Error usable = ks.Usable(key::KeyUse::kAll);
  ASSERT_FALSE(usable) << usable.message();
  for (std::size_t n : {0, 17, 4096}) {
    for (int salt : {0, 32, 222}) {
      const std::string name =
          "sealed-" + std::to_string(n) + "-salt" + std::to_string(salt) + ".bin";
      auto [payload, err] = key::VerifyFile(ks, Fixture(name));
      ASSERT_FALSE(err) << name << ": " << err.message();
      EXPECT_EQ(payload, keytest::PatternBytes(n)) << name;
    }
  }
}

TEST(Oracle, ChecksAcceptItsManifestAndToken) {
  key::KeySet ks = key::LoadKeySet(Fixture("keyset.json"));
  ASSERT_FALSE(ks.Usable(key::KeyUse::kOpen));
  key::CheckAnswer a = key::VerifyKavrelAsar(ks, Fixture("asar.key"), Fixture("app.asar"));
  EXPECT_TRUE(a.yes) << a.err.message();
  a = key::VerifyProcess(ks, 4242, Fixture("token-4242.bin"));
  EXPECT_TRUE(a.yes) << a.err.message();
  a = key::VerifyProcess(ks, 4243, Fixture("token-4242.bin"));
  EXPECT_FALSE(a.yes);
  EXPECT_FALSE(a.err) << a.err.message();
}

}  // namespace
