// Whole releases (docs/design-notes.md, "Whole releases"): a pending
// release of every file of Kavrel, switched in place under a journal by the
// exclusive holder of the install lock, and the way back to the kept
// release when a new one never confirms its start.
#pragma once

#include <functional>
#include <string>

#include "key/keyset.h"
#include "sys/error.h"

namespace client {

struct WholePaths {
  std::string root;     // the installation: the folder of -bin
  std::string keyDir;   // -key; whole releases need it to be root/keys
  std::string archive;  // -asar, for the installed version before any whole release
  std::string pending;  // -next
  std::string bin;      // -bin; "" with no key set given (tests of the switch alone)
};

// The state folder inside the root, and the names in it the module reads
// and writes too.
inline constexpr const char* kWholeStateDir = ".kavrel";
inline constexpr const char* kConfirmedPrefix = "confirmed-";
inline constexpr const char* kRollbackReportName = "rollback.json";
// Unconfirmed starts after which the kept release comes back.
inline constexpr int kStartsBeforeRollback = 2;

// Called before each change on disk with its number (1, 2, ...): for tests
// that end the process there.
using StepHook = std::function<void(int step)>;

struct WholeOutcome {
  bool switched = false;    // a pending whole release was installed
  bool rolledBack = false;  // the kept release came back
  sys::Error err;           // the installation may be mid-switch: start nothing
};

// Is there anything for the exclusive holder to do: a switch under way, a
// pending whole release, or an unconfirmed installed one? Read only.
bool WholeWorkWaiting(const WholePaths& paths);
// Is a switch under way (a journal)? Then Kavrel must not start before it
// is finished.
bool WholeSwitchUnderWay(const WholePaths& paths);

// For the exclusive holder of the install lock: finishes a switch a run
// cut short left, then either counts an unconfirmed start of the installed
// whole release (or brings the kept release back after
// kStartsBeforeRollback of them), or installs a pending whole release
// signed by a trusted release key whose every file matches and, with
// `keys`, whose own manifests vouch for its archive and executable as
// staged (a release that could not start is never switched to). Anything
// that does not verify is the quiet "no".
WholeOutcome RunWholeRelease(const WholePaths& paths, const key::KeySet* keys,
                             const StepHook& hook = {});

}  // namespace client
