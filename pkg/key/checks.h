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

// SHA-256 over a stream of bytes, as a manifest payload.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  sys::Error Update(const void* data, std::size_t n);
  // 64 lowercase hex characters.
  sys::Result<std::string> HexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
  sys::Error initErr_;
};

// The manifest payload for the file at `path`, read once as a stream. The
// file must be regular (see sys::File::OpenRegular).
sys::Result<std::string> manifestPayload(const std::string& path);

// The largest manifest any writer makes.
std::size_t maxManifestSize();
// The payload of a manifest already read whole: its signature's failure, or
// an empty payload for an inner blob that does not open (it vouches for
// nothing).
sys::Result<std::string> openManifest(const KeySet& keys, sys::Bytes sealed);
// Does a manifest payload vouch for content with this hex digest? Compared
// in constant time; an empty payload never does.
bool vouchesFor(const std::string& payload, const std::string& digest);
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
// The same into a token file that the launch made before Kavrel started
// (sys::File::CreateNew, owner-only), so nothing could be planted at its
// path meanwhile. A file that has gained a second name since is refused
// unwritten: whoever linked it could read the token through that name.
// The file is closed on every path.
sys::Error AuthProcess(const KeySet& keys, std::int64_t pid, sys::File& tokenFile);
// The caller check: was the token at `tokenPath` issued for `pid`? No with
// an empty error for another process (and always for -1).
CheckAnswer VerifyProcess(const KeySet& keys, std::int64_t pid, const std::string& tokenPath);

}  // namespace key
