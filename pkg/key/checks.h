// The integrity check (archive and executable against their manifests), the
// launch token and the caller check.
//
// A manifest's payload is the SHA-256 of its target file as 64 lowercase hex
// characters. A launch token's payload is the process id in decimal, with no
// sign, padding or line end.
#pragma once

#include <cstdint>
#include <string>

#include "key/keyset.h"
#include "sys/error.h"
#include "sys/file.h"

namespace key {

inline constexpr const char* kVerifyAsarFail = "verify asar fail...";
inline constexpr const char* kVerifyBinFail = "verify bin fail...";
inline constexpr const char* kAsarManifestName = "asar.key";
inline constexpr const char* kBinManifestName = "bin.key";

// A yes/no answer and an error value. The integrity check never answers no
// with an empty error; the caller check does, for another process's token.
struct CheckAnswer {
  bool yes = false;
  sys::Error err;
};

// The manifest payload for the file at `path`, read once as a stream. The
// file must be regular (see sys::File::OpenRegular).
sys::Result<std::string> manifestPayload(const std::string& path);
// The launch token payload for `pid`; an error for a negative id.
sys::Result<std::string> tokenPayload(std::int64_t pid);

// The archive check: does the manifest at `manifestPath` vouch for the
// content of `asarPath`? The archive is not opened when the manifest cannot
// be read or its signature fails. Manifests and tokens must be regular
// files; one longer than any valid one (300 bytes plus the longest payload)
// fails as its signature would, without being read.
CheckAnswer VerifyKavrelAsar(const KeySet& keys, const std::string& manifestPath,
                             const std::string& asarPath);
// The executable check: the same with "verify bin fail...".
CheckAnswer verifyKavrelBin(const KeySet& keys, const std::string& manifestPath,
                            const std::string& binPath);
// Both checks, with keyDir's asar.key and bin.key; stops at the first
// failure.
CheckAnswer VerifyKavrel(const KeySet& keys, const std::string& keyDir, const std::string& asar,
                         const std::string& bin);

// Seals a launch token for `pid` and writes it as the whole content of
// `tokenPath` (created or truncated; on POSIX owner-only, no following of a
// final link, and an existing entry only when it is this user's regular
// file). The file is closed on every path. Nothing is created when
// sealing fails.
sys::Error AuthProcess(const KeySet& keys, std::int64_t pid, const std::string& tokenPath);
// The caller check: was the token at `tokenPath` issued for `pid`? No with
// an empty error for another process (and always for -1).
CheckAnswer VerifyProcess(const KeySet& keys, std::int64_t pid, const std::string& tokenPath);

}  // namespace key
