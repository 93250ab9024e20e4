// Files swapped under the readers (Linux): a regular file that becomes a
// FIFO at the very moment the reader opens it, after anything it may have
// looked at before. Each reader must decide from what it opened: refuse it
// at once in its own name, never wait on it. The swap comes from this
// program's interposed open (tests/client/fault_injection).
#include <gtest/gtest.h>

#include <functional>

#include "fault_injection.h"
#include "key/key.h"
#include "key/test_keys.h"
#include "seal_tool.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"

namespace {

using keytest::Keys;
using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::HangGuard;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

struct Files {
  ScratchDir dir;
  std::string keySet = dir / "kavrel-client.keyset.json";
  std::string asar = dir / "app.asar";
  std::string manifest = dir / "asar.key";
  std::string token = dir / "token";
  std::string secret = dir / "secret";

  Files() {
    WriteFileBytes(keySet, keytest::KeySetJson());
    WriteFileBytes(asar, "archive");
    WriteFileBytes(dir / "payload", "protected payload");
    EXPECT_FALSE(seal::Manifest(Keys(), asar, manifest));
    EXPECT_FALSE(seal::Seal(Keys(), dir / "payload", secret));
    EXPECT_FALSE(key::AuthProcess(Keys(), 4242, token));
  }
};

// A reader run on the files: its error text, "" when it accepted them.
using Reader = std::function<std::string(const Files&)>;

std::string errorText(const sys::Error& err) { return err ? err.message() : ""; }

TEST(SwappedFiles, AFileThatBecomesAFifoAtItsOpenIsRefused) {
  struct Case {
    const char* label;
    std::string Files::*swapped;
    std::string prefix;  // before "open PATH: not a regular file"
    Reader read;
  } cases[] = {
      {"key set", &Files::keySet, "key set unusable: ",
       [](const Files& f) {
         return errorText(key::LoadKeySet(f.keySet).Usable(key::KeyUse::kAll));
       }},
      {"manifest", &Files::manifest, "",
       [](const Files& f) {
         return errorText(key::VerifyKavrelAsar(Keys(), f.manifest, f.asar).err);
       }},
      {"archive under check", &Files::asar, "",
       [](const Files& f) {
         return errorText(key::VerifyKavrelAsar(Keys(), f.manifest, f.asar).err);
       }},
      {"token", &Files::token, "",
       [](const Files& f) { return errorText(key::VerifyProcess(Keys(), 4242, f.token).err); }},
      {"protected file", &Files::secret, "",
       [](const Files& f) { return errorText(key::VerifyFile(Keys(), f.secret).err); }},
  };
  HangGuard guard(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Files files;
    // The same files, untouched, pass: the refusal below is the swap's.
    ASSERT_EQ(c.read(files), "");
    FaultPlan plan;
    plan.fifoAtOpen = files.*c.swapped;
    std::string err;
    {
      ArmedFaults armed(plan);
      err = c.read(files);
    }
    EXPECT_EQ(plan.swaps, 1);
    EXPECT_EQ(err, c.prefix + "open " + files.*c.swapped + ": not a regular file");
  }
}

}  // namespace
