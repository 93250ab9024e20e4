// "verify-kavrel": installs a vouched pending update, checks the archive and
// the executable, starts Kavrel with a launch token and waits for it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "install.h"
#include "key/checks.h"
#include "key/statement.h"
#include "key/trust.h"
#include "options.h"
#include "stop_report.h"
#include "sys/clock.h"
#include "sys/file.h"
#include "sys/file_lock.h"
#include "sys/path.h"
#include "sys/process.h"
#include "sys/stop_requests.h"
#include "token_name.h"
#include "whole_release.h"

namespace client {

namespace {

// The file a failed check is about, for the report's diagnostic line: the
// target its manifest does not vouch for, nothing when the message names a
// file already (a missing archive: "open PATH: ..."), else the manifest
// (a signature that fails).
std::string fileConcerned(const sys::Error& err, const char* failText, const std::string& target,
                          const std::string& manifest) {
  const std::string& m = err.message();
  if (m == failText) return target;
  if (m.find(target) != std::string::npos || m.find(manifest) != std::string::npos) return {};
  return manifest;
}

}  // namespace

// In the key folder, beside the manifests it guards.
inline constexpr const char* kInstallLockName = "kavrel-client.lock";

// Set by the module's relaunch() to the pid of the Kavrel that is ending:
// this launch is a restart into an update, started while the launch that
// ran that Kavrel may not yet have let go of its shared hold.
inline constexpr const char* kRelaunchVariable = "KAVREL_RELAUNCH_FROM";

// How long the install waits for another launch's hold. A second start
// beside a running Kavrel (a link, a file opened) cannot install and does
// not wait; a restart waits a little. The hint comes from outside, so all it
// can do is make this bounded wait; it is taken from the environment here,
// so that Kavrel and whatever it starts do not inherit it.
std::chrono::milliseconds installHoldWait() {
  std::optional<std::string> from = sys::GetEnv(kRelaunchVariable);
  if (!from) return {};
  sys::UnsetEnv(kRelaunchVariable);
  const bool pid =
      !from->empty() && from->size() <= 20 &&
      std::all_of(from->begin(), from->end(), [](char c) { return c >= '0' && c <= '9'; });
  return pid ? std::chrono::seconds(2) : std::chrono::milliseconds(0);
}

void RunLaunch(const Options& opts, const key::KeySet& keys) {
  if (opts.key.empty() || opts.asar.empty() || opts.bin.empty() || opts.next.empty()) {
    RaiseStop("缺少必须参数 key asar bin next");
  }
  if (sys::Error err = keys.Usable(key::KeyUse::kAll)) RaiseStop(err);

  // Held shared from the install decision until Kavrel has ended, so that
  // no other launch installs under it. Without one (a read-only key folder,
  // someone else's lock file, a folder at its name) nothing is installed.
  auto [lock, lockErr] = sys::FileLock::Open(sys::JoinPath({opts.key, kInstallLockName}));
  if (lock.isOpen()) lock.LockShared();

  // A whole release: a switch to finish, a start to count, a release to
  // install, all by the exclusive holder; a switch that stays under way
  // (another launch finishing it) starts nothing.
  std::string root = std::filesystem::u8path(opts.bin).parent_path().u8string();
  if (root.empty()) root = ".";
  const WholePaths whole{root, opts.key, opts.asar, opts.next, opts.bin};
  if (lock.isOpen() && WholeWorkWaiting(whole)) {
    auto [exclusive, exErr] = lock.TryLockExclusive();
    if (exclusive && !exErr) {
      WholeOutcome outcome = RunWholeRelease(whole, &keys);
      lock.LockShared();
      if (outcome.err) RaiseStop(outcome.err);
    } else if (lock.isOpen()) {
      lock.LockShared();
    }
  }
  if (WholeSwitchUnderWay(whole)) RaiseStop("whole release: another launch is switching it");

  // A pending pair that its own manifest does not vouch for is no update:
  // the reason does not matter, nothing is installed and nothing is said.
  const InstallPaths paths{sys::JoinPath({opts.next, "asar.key"}),
                           sys::JoinPath({opts.next, "app.asar"}),
                           sys::JoinPath({opts.key, key::kAsarManifestName}), opts.asar};
  // What the publisher's release key vouches for (docs/release-signing.md).
  const TrustPaths trust{sys::JoinPath({opts.key, key::kTrustFileName}),
                         sys::JoinPath({opts.next, key::kTrustFileName}),
                         sys::JoinPath({opts.next, key::kStatementFileName})};
  InstallOutcome install = InstallPending(keys, paths, trust, lock, installHoldWait());
  if (install.err) RaiseStop(install.err);

  // Each check's report names its file: the target that its manifest does
  // not vouch for, or the manifest that fails.
  const std::string asarKey = sys::JoinPath({opts.key, key::kAsarManifestName});
  const std::string binKey = sys::JoinPath({opts.key, key::kBinManifestName});
  if (!install.archiveChecked) {
    key::CheckAnswer check = key::VerifyKavrelAsar(keys, asarKey, opts.asar);
    if (check.err) {
      RaiseStop(check.err, fileConcerned(check.err, key::kVerifyAsarFail, opts.asar, asarKey));
    }
  }
  key::CheckAnswer check = key::verifyKavrelBin(keys, binKey, opts.bin);
  if (check.err)
    RaiseStop(check.err, fileConcerned(check.err, key::kVerifyBinFail, opts.bin, binKey));

  std::int64_t t1 = sys::WallClockNanos();
  std::int64_t t2 = sys::WallClockNanos();
  auto [name, nameErr] = TokenFileName(t1, t2);
  if (nameErr) RaiseStop(nameErr);
  const std::string tokenPath = sys::JoinPath({sys::TempDir(), name});
  // Kavrel's own arguments go after a "--" of their own, where Chromium
  // reads no switches, so none of them can pass for one.
  std::vector<std::string> kavrelArgv{"--token", tokenPath};
  if (!opts.kavrelArgs.empty()) {
    kavrelArgv.push_back("--");
    kavrelArgv.insert(kavrelArgv.end(), opts.kavrelArgs.begin(), opts.kavrelArgs.end());
  }
  // Said before the token exists or anything starts.
  if (sys::Error err = sys::CheckStartArguments(opts.bin, kavrelArgv)) RaiseStop(err);

  // Made before Kavrel starts, so nothing can be planted at its path once
  // Kavrel's command line shows it. A name taken already is no fresh name.
  auto [token, tokenErr] = sys::File::CreateNew(tokenPath, sys::File::Access::kOwnerOnly);
  if (tokenErr) RaiseStop(tokenErr);
  {
    // From before the start: a request to stop the launch goes on to
    // Kavrel, and the token goes with the launch.
    sys::StopRequestForwarder forwarder(tokenPath);
    auto [kavrel, startErr] = sys::StartVerifiedProgram(opts.bin, kavrelArgv);
    if (startErr) {
      token.Close();
      sys::RemoveFile(tokenPath);
      RaiseStop(startErr);
    }
    forwarder.ForwardTo(kavrel);
    // Without a token Kavrel is of no use; it must not run on.
    if (key::AuthProcess(keys, kavrel.pid(), token)) kavrel.Terminate();
    kavrel.Wait();
  }
  sys::RemoveFile(tokenPath);
}

}  // namespace client
