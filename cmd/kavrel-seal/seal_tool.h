// kavrel-seal, the publisher's tool: makes key sets, manifests and protected
// files with the key module's own format code, and opens sealed files for
// inspection.
#pragma once

#include <string>
#include <vector>

#include "asar/archive_version.h"
#include "key/keyset.h"
#include "signing.h"
#include "sys/error.h"

namespace seal {

// A fresh key set as JSON text: random gate, code and auth keys and an
// RSA-2048 pair, each stored as a key item under the gate key.
sys::Result<std::string> MakeKeySetJson();

// Every file these verbs write is staged beside its final name under a
// name of its own (NAME.partial-RANDOM), flushed, then renamed, so a reader
// or a run cut short finds the old file whole or the new one whole. After a
// failure the staged files are removed; a run that is killed may leave one.

// Writes a fresh key set to `out` (owner-only on POSIX); refuses an
// existing file.
sys::Error Keygen(const std::string& out);
// Seals the manifest payload of `target` into `out`.
sys::Error Manifest(const key::KeySet& keys, const std::string& target, const std::string& out);
// Seals the bytes of `payload` into `out`.
sys::Error Seal(const key::KeySet& keys, const std::string& payload, const std::string& out);

// Writes the release manifests asar.key (for `asar`) and bin.key (for
// `bin`) into the folder `keyDir`, made when missing. Both are staged
// before either is renamed. Returns the archive's version, or no version.
// An `asar` that is not an asar archive (the executable given for it) is
// refused, nothing written, unless `allowNoVersion`.
// With `trust`, its bytes go beside them as KEYDIR/release-keys.json: the
// release provisions an installation that checks updates against them.
sys::Result<asar::ArchiveVersion> Release(const key::KeySet& keys, const std::string& asar,
                                          const std::string& bin, const std::string& keyDir,
                                          bool allowNoVersion = false,
                                          const LoadedTrust* trust = nullptr);
// Makes `nextDir` (made when missing) a pending update of `asar`: app.asar
// and its asar.key. Both are staged and renamed, the manifest last,
// so a launch never sees a manifest that vouches for an archive that is
// not yet whole (see Pending in seal_tool.cpp). Returns the version read
// from the staged copy; an archive without one is refused, nothing
// written, unless `allowNoVersion`: a launch would not install it over a
// release that has a version.
// With `signing`, a signed release: the trust file and the statement go
// between the archive and the manifest (archive, release-keys.json,
// release.json, asar.key), and an archive without a version is refused.
struct PendingSigning {
  const LoadedKey* key = nullptr;
  const LoadedTrust* trust = nullptr;
  std::vector<std::string> channels;
};
// The copy is refused, nothing renamed in, when it holds the private key
// of `signing` or `mustNotHold`: the check is of the bytes that ship.
sys::Result<asar::ArchiveVersion> Pending(const key::KeySet& keys, const std::string& asar,
                                          const std::string& nextDir, bool allowNoVersion = false,
                                          const PendingSigning* signing = nullptr,
                                          const KeyNeedles* mustNotHold = nullptr);
// The launch's integrity check, as the client makes it: does `keyDir`
// vouch for `asar` and `bin`? An unusable key set is an error too.
sys::Error Verify(const key::KeySet& keys, const std::string& keyDir, const std::string& asar,
                  const std::string& bin);

// The command line (args[0] is the program name). Returns the exit status:
// 0, or 2 after a failure reported on standard error.
int Main(const std::vector<std::string>& args);

}  // namespace seal
