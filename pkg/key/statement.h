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
};

// A statement from its payload's bytes (the envelope's, once verified):
// kavrelRelease 1; version a semantic version of at most 256 bytes;
// channels 1 to 64 distinct names of 1 to 64 bytes of [0-9A-Za-z._-];
// sizes integers from 0 to 2^53 - 1; digests 64 lowercase hex digits; at
// most 64 patches, each with newSize equal to archive.size. Other members
// are ignored.
sys::Result<ReleaseStatement> ParseStatement(const sys::Bytes& payload);

// For the publisher: the payload of `statement`.
sys::Bytes StatementPayload(const ReleaseStatement& statement);

}  // namespace key
