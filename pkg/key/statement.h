// The release statement, release.json: what the publisher's release key
// says one release is (docs/release-signing.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/file.h"

namespace key {

inline constexpr const char* kStatementFileName = "release.json";
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::size_t kMaxChannelNameSize = 64;
inline constexpr std::size_t kMaxPatches = 64;
inline constexpr std::size_t kMaxVersionSize = 256;
inline constexpr std::uint64_t kMaxRollout = 100;
inline constexpr std::size_t kMaxReleaseNameSize = 256;
inline constexpr std::size_t kMaxReleaseNotesSize = 16384;

struct StatementPatch {
  std::uint64_t size = 0;
  std::string sha256;         // 64 lowercase hex digits
  std::string baseSha256;     // of the archive the patch applies to
  std::uint64_t newSize = 0;  // always the archive's size
};

struct ReleaseStatement {
  std::string version;  // the archive's package.json version, exactly
  std::vector<std::string> channels;
  std::uint64_t archiveSize = 0;
  std::string archiveSha256;
  std::string manifestSha256;  // of the asar.key bytes
  std::vector<StatementPatch> patches;
  // Optional, for the module; the launch reads and keeps them, never acts
  // on them. 0 and "" when the statement has none.
  std::uint64_t rollout = 0;  // 1 to 100: the share of installations offered it
  std::string name;           // at most 256 bytes
  std::string date;           // YYYY-MM-DDTHH:MM:SSZ, when it was first published
  std::string releaseNotes;   // at most 16384 bytes
};

// A statement from its payload's bytes (the envelope's, once verified):
// kavrelRelease 1; version a semantic version of at most 256 bytes;
// channels 1 to 64 distinct names of 1 to 64 bytes of [0-9A-Za-z._-];
// sizes integers from 0 to 2^53 - 1; digests 64 lowercase hex digits; at
// most 64 patches, each with newSize equal to archive.size; when present,
// rollout an integer from 1 to 100, name a string of at most 256 bytes,
// date YYYY-MM-DDTHH:MM:SSZ, releaseNotes a string of at most 16384 bytes.
// Other members are ignored.
sys::Result<ReleaseStatement> ParseStatement(const sys::Bytes& payload);

// For the publisher: the payload of `statement`.
sys::Bytes StatementPayload(const ReleaseStatement& statement);

// A whole release (kavrelRelease 2): every file of the installation it
// replaces, by path relative to the installation's root.
inline constexpr std::size_t kMaxWholeFiles = 4096;
inline constexpr std::size_t kMaxWholePathSize = 260;

struct WholeFile {
  std::string path;  // '/'-separated, relative; see ParseWholeStatement
  std::uint64_t size = 0;
  std::string sha256;
};

struct WholeStatement {
  std::string version;
  std::vector<std::string> channels;
  std::vector<WholeFile> files;
  std::string floor;  // a semantic version, or "" for none
};

// kavrelRelease 2, with version and channels as in format 1, `files` 1 to
// 4096 entries of path, size and sha256, and an optional `floor` (a
// semantic version: no going back below it). A path is 1 to 260 bytes of
// '/'-separated names of [0-9A-Za-z._ +-], none empty, "." or "..", none
// ending in '.' or ' ', the first not ".kavrel"; listed once, case
// ignored (Windows); and never the client, its key set, the install lock or
// the trust file. A reader of format 1 refuses it (kavrelRelease is not 1).
sys::Result<WholeStatement> ParseWholeStatement(const sys::Bytes& payload);
sys::Bytes WholeStatementPayload(const WholeStatement& statement);
// Is `path` one a whole release may list?
bool IsWholePath(const std::string& path);

}  // namespace key
