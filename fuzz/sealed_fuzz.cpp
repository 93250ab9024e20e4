// Every reader of sealed files on any bytes, with the fixed key set: as a
// protected file (VerifyFile), a manifest (the archive check) and a token
// (the caller check). Nothing is accepted unless it is byte for byte one of
// the files sealed with the key set (data/sealed/): forging needs the keys.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "key/checks.h"
#include "key/sealed.h"

namespace {

const std::set<std::string>& knownSealedFiles() {
  static const std::set<std::string> known = [] {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(fuzz::DataDir() + "/sealed")) {
      files.insert(fuzz::ReadFileOrDie(e.path().string()));
    }
    if (files.empty()) fuzz::PropertyFailed("no sealed files under data/sealed");
    return files;
  }();
  return known;
}

// The process id the committed token was made for.
constexpr std::int64_t kTokenPid = 4242;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const key::KeySet& keys = fuzz::FixedKeySet();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool known = knownSealedFiles().count(input) > 0;
  const std::string path = fuzz::ScratchPath("sealed");
  fuzz::WriteFileOrDie(path, data, size);

  auto opened = key::VerifyFile(keys, path);
  if (!opened.err && !known) fuzz::PropertyFailed("VerifyFile accepted unknown bytes");

  key::CheckAnswer asar =
      key::VerifyKavrelAsar(keys, path, fuzz::DataDir() + "/manifest-target.txt");
  if (asar.yes && !known) fuzz::PropertyFailed("the archive check accepted unknown bytes");
  if (!asar.yes && !asar.err) fuzz::PropertyFailed("the archive check said no without a reason");

  key::CheckAnswer caller = key::VerifyProcess(keys, kTokenPid, path);
  if (caller.yes && !known) fuzz::PropertyFailed("the caller check accepted unknown bytes");
  if (caller.yes && caller.err) fuzz::PropertyFailed("yes with an error");
  if (key::VerifyProcess(keys, -1, path).yes) fuzz::PropertyFailed("yes for process -1");
  return 0;
}
