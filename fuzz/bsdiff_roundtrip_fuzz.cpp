// The patch generator's round trip: a patch made from two contents, applied
// with the client's applier, gives the new content byte for byte. The input
// is split in two at the point its first two bytes name. In mutation mode
// (first byte odd) the old content is the first part and the new one is the
// old one edited by the second part, read as a script; otherwise the two
// parts are the two contents, unrelated. The first byte's other bits choose
// the part size of the scan: 0 the whole content, otherwise that many times
// 37 bytes, so that part boundaries fall everywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bsdiff/bsdiff.h"
#include "bspatch/bspatch.h"
#include "fuzz_support.h"
#include "sys/file.h"

namespace {

// Edits: each step is an op byte and a length byte. Copy, skip, insert
// literal bytes from the script, change one byte, or repeat the last bytes
// of the result (runs and repeated structures).
std::string Mutate(const std::string& old, const std::uint8_t* s, std::size_t n) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    std::size_t len = s[i + 1] + 1;
    switch (s[i] % 5) {
      case 0:
        if (at < old.size()) out += old.substr(at, len);
        at += len;
        break;
      case 1:
        at += len;
        break;
      case 2: {
        std::size_t k = std::min(len, n - (i + 2));
        out.append(reinterpret_cast<const char*>(s + i + 2), k);
        i += k;
        break;
      }
      case 3:
        if (at < old.size()) out += static_cast<char>(old[at++] ^ (s[i] | 1));
        break;
      default:
        if (!out.empty()) {
          std::string unit = out.substr(out.size() - std::min<std::size_t>(out.size(), 16));
          for (std::size_t r = 0; r < len * 4; ++r) out += unit;
        }
    }
  }
  if (at < old.size()) out += old.substr(at);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  bool mutation = (data[0] & 1) != 0;
  std::size_t split = (std::size_t{data[1]} | std::size_t{data[2]} << 8) % (size - 2);
  const std::uint8_t* a = data + 3;
  const std::uint8_t* b = a + split;
  std::size_t bn = size - 3 - split;
  const std::string oldContent(reinterpret_cast<const char*>(a), split);
  const std::string newContent =
      mutation ? Mutate(oldContent, b, bn) : std::string(reinterpret_cast<const char*>(b), bn);

  const std::uint64_t partSize =
      (data[0] >> 1) != 0 ? std::uint64_t{data[0]} / 2 * 37 : bsdiff::kDefaultPartSize;

  auto [patch, err] = bsdiff::MakePatch(
      reinterpret_cast<const std::uint8_t*>(oldContent.data()), oldContent.size(),
      reinterpret_cast<const std::uint8_t*>(newContent.data()), newContent.size(), partSize);
  if (err) fuzz::PropertyFailed("no patch: " + err.message());

  const std::string oldPath = fuzz::ScratchPath("old");
  const std::string patchPath = fuzz::ScratchPath("patch");
  const std::string newPath = fuzz::ScratchPath("new");
  fuzz::WriteFileOrDie(oldPath, reinterpret_cast<const std::uint8_t*>(oldContent.data()),
                       oldContent.size());
  fuzz::WriteFileOrDie(patchPath, patch.data(), patch.size());
  {
    auto [oldFile, oerr] = sys::File::OpenRead(oldPath);
    auto [newFile, nerr] = sys::File::CreateTruncate(newPath);
    auto [patchFile, perr] = sys::File::OpenRead(patchPath);
    if (oerr || nerr || perr) fuzz::PropertyFailed("cannot open the scratch files");
    sys::Error aerr = bspatch::Apply(oldFile, newFile, patchFile);
    if (aerr) fuzz::PropertyFailed("the applier refused the patch: " + aerr.message());
  }
  if (fuzz::ReadFileOrDie(newPath) != newContent) {
    fuzz::PropertyFailed("the patch does not give the new content");
  }
  return 0;
}
