// Installing a pending update of Kavrel's archive, safe beside other
// launches and when cut short.
#pragma once

#include <string>

#include "key/keyset.h"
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

// Installs the pending pair when its manifest vouches for its archive and
// it is not installed already. `lock` (the key folder's install lock, when
// it could be opened) is held shared on the way in and on the way out; an
// install needs it exclusive and is skipped, quietly, while another launch
// holds it (its Kavrel runs).
// - Installed already: the installed manifest holds the pending manifest's
//   bytes and vouches for the installed archive. Nothing is copied.
// - The pair is copied beside its destinations, the archive hashed as it is
//   copied, and both are renamed into place, the manifest first, only when
//   the bytes copied are the ones the manifest vouches for. A pending pair
//   that does not vouch, cannot be read or changes during the copy is no
//   update: nothing is said.
// - err: a destination that is not a regular file (CopyFile's text) or
//   cannot be written; the installed files are then as they were.
InstallOutcome InstallPending(const key::KeySet& keys, const InstallPaths& paths,
                              sys::FileLock& lock);

}  // namespace client
