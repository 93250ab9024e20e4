// Files made by our key module, opened by the independent Python
// implementation (oracle.py). Native only: the Linux Python cannot be
// started from inside Wine.
#include <gtest/gtest.h>

#include "key/key.h"
#include "seal_tool.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "sys/path.h"
#include "test_keys.h"

namespace {

using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

void Write(const std::string& path, const sys::Bytes& b) {
  WriteFileBytes(path, keytest::ToString(b));
}

// Python opens `sealed` with the key set at `keyset` and compares the payload.
void ExpectOracleOpens(const std::string& keyset, const std::string& sealed,
                       const std::string& expected) {
  RunResult r = RunProgram(RequiredEnv("KC_PYTHON"),
                           {RequiredEnv("KC_ORACLE_PY"), "open", keyset, sealed, expected});
  EXPECT_EQ(r.status, 0) << sealed << "\n" << r.err;
}

TEST(OracleNative, OpensOurFiles) {
  ScratchDir dir;
  // Our own key set, and the oracle's.
  const std::string ours = dir / "ours.json";
  ASSERT_FALSE(seal::Keygen(ours));
  for (const std::string& ksPath :
       {ours, sys::JoinPath({RequiredEnv("KC_ORACLE_DIR"), "keyset.json"})}) {
    SCOPED_TRACE(ksPath);
    key::KeySet ks = key::LoadKeySet(ksPath);
    ASSERT_FALSE(ks.Usable(key::KeyUse::kAll));
    for (std::size_t n : {0, 17, 4096}) {
      const sys::Bytes payload = keytest::PatternBytes(n);
      auto [sealed, err] = key::sealPayload(ks, payload);
      ASSERT_FALSE(err) << err.message();
      Write(dir / "payload", payload);
      Write(dir / "sealed", sealed);
      ExpectOracleOpens(ksPath, dir / "sealed", dir / "payload");
    }
    // The launch token holds the decimal process id.
    ASSERT_FALSE(key::AuthProcess(ks, 31337, dir / "token"));
    WriteFileBytes(dir / "pid", "31337");
    ExpectOracleOpens(ksPath, dir / "token", dir / "pid");
  }
}

}  // namespace
