// Installing a pending update of Kavrel's archive, safe beside other
// launches and when cut short.
#pragma once

#include <chrono>
#include <string>

#include "key/keyset.h"
#include "release_trust.h"
#include "sys/error.h"
#include "sys/file_lock.h"

namespace client {

struct InstallPaths {
  std::string pendingManifest, pendingArchive;  // the pending pair
  std::string manifest, archive;                // where they are installed
};

struct InstallOutcome {
  // The installed archive was found vouched for by the installed manifest
  // while `lock` was held shared, so the integrity check need not read it
  // again.
  bool archiveChecked = false;
  sys::Error err;
};

// Installs the pending pair when its manifest vouches for its archive, it
// is not installed already and its version may replace the installed one.
// `lock` (the key folder's install lock, when it could be opened for
// writing) is held shared on the way in and on the way out; the decision is
// taken under that hold. An install needs it exclusive, on the file at the
// lock's path, and is skipped, quietly, when another launch still holds it
// after `holdWait` (its Kavrel runs), when there is no lock, when the
// installed pair changed while the hold changed, or when the installed
// files cannot be read (no answer whether an older pair would repair them
// or downgrade them).
// - Installed already: the installed manifest holds the pending manifest's
//   bytes and vouches for the installed archive. Nothing is copied.
// - The pending archive is hashed first, read only; nothing is written
//   unless its manifest vouches for it. Then the pair is copied beside its
//   destinations into owner-only files, the archive hashed again as it is
//   copied, and both are renamed into place, the archive first, only when
//   the bytes copied are the ones the manifest vouches for. A pending pair
//   that does not vouch, cannot be read or changes meanwhile is no update:
//   nothing is said.
// - err: a destination that is not a regular file (CopyFile's text) or
//   cannot be written, or a rename that fails; the installed files are then
//   as they were (a file system without hard links cannot keep the old
//   archive to put back when the manifest's rename fails after it).
// - With a trust file at `trust.trustFile` (ReleaseGate), the pair installs
//   only when the pending statement, verified under the trusted keys (after
//   advancing along the pending trust file), names its archive's size
//   (compared on the open file before any hash), SHA-256 and version and
//   its manifest's SHA-256; a trust file that cannot be read or parsed
//   means no install. Without one, a pair whose pending trust file and
//   statement verify and name it adopts that trust file. A trust file
//   installed with the pair (adopted, or one that advanced the trust) is
//   renamed in before the pair.
InstallOutcome InstallPending(const key::KeySet& keys, const InstallPaths& paths,
                              const TrustPaths& trust, sys::FileLock& lock,
                              std::chrono::milliseconds holdWait = std::chrono::milliseconds(0));
// The same without trust paths: the manifest alone decides, as before
// release keys.
InstallOutcome InstallPending(const key::KeySet& keys, const InstallPaths& paths,
                              sys::FileLock& lock,
                              std::chrono::milliseconds holdWait = std::chrono::milliseconds(0));

}  // namespace client
