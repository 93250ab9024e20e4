// The archive version reader on any bytes: it asks only for bytes inside the
// input, gives the same answer for the same input, and a version it returns
// parses back as a semantic version equal to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "asar/archive_version.h"
#include "fuzz_support.h"

namespace {

asar::ArchiveVersion readChecked(const std::uint8_t* data, std::size_t size) {
  return asar::ReadArchiveVersion(size, [&](std::uint64_t offset, void* buf, std::size_t n) {
    if (offset > size || n > size - offset) fuzz::PropertyFailed("read past the input");
    std::memcpy(buf, data + offset, n);
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asar::ArchiveVersion first = readChecked(data, size);
  asar::ArchiveVersion second = asar::ArchiveVersionOfBytes(data, size);
  if (first.none != second.none || first.text != second.text) {
    fuzz::PropertyFailed("two reads of one input gave different answers");
  }
  if (first.has() != (first.none == asar::NoVersion::kNone)) {
    fuzz::PropertyFailed("a version without a reason's absence, or the other way");
  }
  if (first.has()) {
    auto again = asar::ParseSemver(first.text);
    if (!again) fuzz::PropertyFailed("a returned version does not parse: " + first.text);
    if (asar::CompareSemver(*again, *first.semver) != 0 ||
        asar::CompareSemver(*first.semver, *again) != 0 || again->build != first.semver->build) {
      fuzz::PropertyFailed("a returned version differs from itself parsed again: " + first.text);
    }
    if (asar::IsNewer(first, first)) fuzz::PropertyFailed("a version is newer than itself");
  }
  return 0;
}
