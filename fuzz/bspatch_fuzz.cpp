// The bsdiff 4 applier on any old content and patch (the input's first two
// bytes give the old content's length). ASan checks that old content is
// only read inside its bounds. On success the new file has exactly the
// header's size; a size too large to hold must be refused, not attempted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bspatch/bspatch.h"
#include "fuzz_support.h"
#include "sys/file.h"

namespace {

// New contents up to this size are built; larger ones are skipped unless the
// applier must refuse them outright.
constexpr std::uint64_t kNewSizeCap = 1 << 20;
// Above this, every build refuses before allocating.
constexpr std::uint64_t kAlwaysRefused = std::uint64_t{1} << 47;

std::int64_t headerNumber(const std::uint8_t* b) {
  std::uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | b[i];
  bool negative = (m >> 63) != 0;
  m &= ~(std::uint64_t{1} << 63);
  return negative ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t oldSize = (std::size_t{data[0]} | std::size_t{data[1]} << 8) % (size - 1);
  const std::uint8_t* old = data + 2;
  const std::uint8_t* patch = old + oldSize;
  std::size_t patchSize = size - 2 - oldSize;

  std::int64_t newSize = -1;
  if (patchSize >= 32) {
    newSize = headerNumber(patch + 24);
    bool magic = std::string(reinterpret_cast<const char*>(patch), 8) == "BSDIFF40";
    if (magic && newSize >= 0 && static_cast<std::uint64_t>(newSize) > kNewSizeCap &&
        static_cast<std::uint64_t>(newSize) <= kAlwaysRefused) {
      return 0;
    }
  }

  const std::string oldPath = fuzz::ScratchPath("old");
  const std::string patchPath = fuzz::ScratchPath("patch");
  const std::string newPath = fuzz::ScratchPath("new");
  fuzz::WriteFileOrDie(oldPath, old, oldSize);
  fuzz::WriteFileOrDie(patchPath, patch, patchSize);

  auto [oldFile, oerr] = sys::File::OpenRead(oldPath);
  auto [newFile, nerr] = sys::File::CreateTruncate(newPath);
  auto [patchFile, perr] = sys::File::OpenRead(patchPath);
  if (oerr || nerr || perr) fuzz::PropertyFailed("cannot open the scratch files");
  sys::Error err = bspatch::Apply(oldFile, newFile, patchFile);
  auto [written, serr] = newFile.Size();
  if (serr) fuzz::PropertyFailed("cannot size the new file");

  if (newSize > 0 && static_cast<std::uint64_t>(newSize) > kAlwaysRefused) {
    if (!err) fuzz::PropertyFailed("a new size beyond memory was not refused");
  }
  if (!err && written != static_cast<std::uint64_t>(newSize)) {
    fuzz::PropertyFailed("the new file's size differs from the header's");
  }
  if (err && written != 0) fuzz::PropertyFailed("a failed patch wrote to the new file");
  return 0;
}
