// The version of an Electron app's archive: the "version" of package.json at
// the root of app.asar, which is what app.getVersion() returns. Reading it
// never fails a caller: anything unreadable, malformed or out of bounds is
// "no version", with the reason. Every length read from the archive is
// checked against the archive's size before use, at most 64 MiB of header
// and 1 MiB of package.json are ever held, and JSON nesting is capped, so a
// hostile archive costs bounded memory and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "asar/semver.h"
#include "sys/file.h"

namespace asar {

// The largest JSON header read (a header claiming more is no version), the
// largest package.json, and the deepest JSON nesting (the root counts 1).
inline constexpr std::uint32_t kMaxHeaderJson = 64u << 20;
inline constexpr std::uint64_t kMaxPackageJson = 1u << 20;
inline constexpr int kMaxJsonDepth = 512;

enum class NoVersion {
  kNone,                 // there is a version
  kUnreadable,           // a read of the archive failed
  kNotAsar,              // no size pickle of 4 and a header pickle inside the file
  kHeaderTooLarge,       // a JSON header over kMaxHeaderJson
  kHeaderInvalid,        // not a JSON object, invalid UTF-8, or nested too deep
  kNoPackageJson,        // no "files" object or no "package.json" in it
  kPackageJsonFolder,    // "package.json" is a folder (has "files")
  kPackageJsonLink,      // a symbolic link: its bytes are elsewhere
  kPackageJsonUnpacked,  // outside the archive, so no manifest covers it
  kBadEntry,             // "offset" or "size" missing or malformed
  kPackageJsonTooLarge,  // "size" over kMaxPackageJson
  kOutsideArchive,       // its bytes do not lie inside the file
  kPackageJsonInvalid,   // not a JSON object, invalid UTF-8, or nested too deep
  kNoVersionField,       // no "version" string
  kInvalidVersion,       // a "version" that is not exactly a semantic version
};

struct ArchiveVersion {
  std::string text;  // the version as written, build metadata included
  std::optional<Semver> semver;
  NoVersion none = NoVersion::kNone;
  bool has() const { return semver.has_value(); }
};

// Words for a NoVersion reason, for the publisher's tool.
const char* describe(NoVersion reason);

// Reads exactly `n` bytes at `offset`; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, void* buf, std::size_t n)>;

// The version of an archive of `size` bytes read through `read`, which is
// asked only for bytes inside [0, size).
ArchiveVersion ReadArchiveVersion(std::uint64_t size, const ReadAt& read);
// ... of an open file, by position: the file's read position is unchanged.
ArchiveVersion ReadArchiveVersion(sys::File& file);
// ... of the regular file at `path`; kUnreadable when it cannot be opened.
ArchiveVersion ReadArchiveVersionAt(const std::string& path);
// ... of bytes in memory.
ArchiveVersion ArchiveVersionOfBytes(const std::uint8_t* data, std::size_t size);

// Is the archive with version `pending` newer than the one with `installed`?
// Yes when `pending` has a version and `installed` has none or a lower one;
// no when `pending` has none (two archives without one: see the caller).
bool IsNewer(const ArchiveVersion& pending, const ArchiveVersion& installed);

}  // namespace asar
