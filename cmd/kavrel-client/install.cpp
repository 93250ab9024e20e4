#include "install.h"

#include <chrono>
#include <optional>
#include <thread>

#include "asar/archive_version.h"
#include "copy_file.h"
#include "key/checks.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/system_error.h"

namespace client {
namespace {

// Hashes what is left of `source`, copying it into `out` unless that is
// nullptr: does the payload vouch for those bytes? A read failure is a no.
struct Hashed {
  bool vouched = false;
  sys::Error err;  // a write or hashing failure
};
Hashed hashCopy(sys::File& source, sys::File* out, const std::string& payload) {
  key::Sha256 sha;
  StreamCopy copy = copyStream(
      source, out, [&sha](const std::uint8_t* data, std::size_t n) { return sha.Update(data, n); });
  if (copy.readFailed) return {};
  if (copy.err) return {false, copy.err};
  auto [digest, digestErr] = sha.HexDigest();
  if (digestErr) return {false, digestErr};
  return {key::vouchesFor(payload, digest), {}};
}

// The installed archive as the install decision sees it; each part is read
// only when the decision needs it.
struct Installed {
  asar::ArchiveVersion version;
  std::optional<bool> vouched;  // by the installed manifest
};

// May a vouched pending archive of version `pending` replace the installed
// one? Updates only move forward: a newer version installs, an older or
// equal one does not, nor does one without a version over one with a
// version. Two archives without a version install as before versions
// counted. Whatever the versions, a vouched pair repairs an installation
// whose own manifest no longer vouches for its archive.
bool mayReplace(const asar::ArchiveVersion& pending, Installed& installed, const key::KeySet& keys,
                const InstallPaths& paths) {
  if (!pending.has() && !installed.version.has()) return true;
  if (asar::IsNewer(pending, installed.version)) return true;
  if (!installed.vouched) {
    installed.vouched = key::VerifyKavrelAsar(keys, paths.manifest, paths.archive).yes;
  }
  return !*installed.vouched;
}

// Renames both staged files into place, the archive first: on Windows its
// rename fails while a Kavrel started some other way holds it open, and
// then nothing has changed. Should the manifest's rename fail after it,
// the old archive, kept under a second name meanwhile, goes back.
sys::Error renamePair(sys::Replacement& manifest, sys::Replacement* archive) {
  if (sys::Error err = manifest.Ready()) return err;
  if (!archive) return manifest.Commit();
  if (sys::Error err = archive->Ready()) return err;

  const std::string kept = archive->stagedPath() + ".old";
  const bool hadArchive = !sys::IsNotExist(sys::Stat(archive->target()).err);
  // A file system without hard links keeps nothing: the order alone guards.
  const bool keptOld = hadArchive && !sys::LinkFile(archive->target(), kept);
  if (sys::Error err = archive->Rename()) {
    if (keptOld) sys::RemoveFile(kept);
    return err;
  }
  if (sys::Error err = manifest.Rename()) {
    if (keptOld) {
      sys::RenameFile(kept, archive->target());
    } else if (!hadArchive) {
      sys::RemoveFile(archive->target());
    }
    return err;
  }
  if (keptOld) sys::RemoveFile(kept);
  if (sys::Error err = archive->SyncRenamed()) return err;
  return manifest.SyncRenamed();
}

// Installs the checked manifest bytes and the pending archive once the
// archive's bytes are the ones `payload` vouches for and their version may
// replace the installed one. No error: installed, or no update. Only the
// exclusive holder of the install lock calls it.
InstallOutcome installPair(const key::KeySet& keys, const sys::Bytes& manifestBytes,
                           const std::string& payload, const InstallPaths& paths) {
  // Refused before anything is written, so nothing changes.
  if (sys::Error err = checkDestination(paths.manifest)) return {false, err};
  if (sys::Error err = checkDestination(paths.archive)) return {false, err};

  auto [source, openErr] = sys::File::OpenRegular(paths.pendingArchive);
  if (openErr) return {};
  // -asar may name the pending archive itself: it is only checked.
  auto [sourceId, idErr] = sys::GetFileId(source);
  auto [archiveId, archiveIdErr] = sys::GetFileId(paths.archive);
  const bool archiveInPlace = !idErr && !archiveIdErr && sourceId == archiveId;

  // The versions first, from the headers alone, so that an older pair
  // costs no hash; decided again below from the bytes the manifest vouched
  // for.
  Installed installed{asar::ReadArchiveVersionAt(paths.archive), std::nullopt};
  // No update: the integrity check may take the installed archive as
  // checked when the decision found its manifest vouching for it.
  const auto noUpdate = [&installed]() -> InstallOutcome {
    return {installed.vouched.value_or(false), {}};
  };
  if (!mayReplace(asar::ReadArchiveVersion(source), installed, keys, paths)) return noUpdate();

  // Decided from the archive before anything is written: whatever the
  // pending folder holds is only read unless its manifest vouches for it.
  Hashed first = hashCopy(source, nullptr, payload);
  if (first.err) return {false, first.err};
  if (!first.vouched) return {};

  sys::RemoveStaleStaging(paths.manifest);
  sys::RemoveStaleStaging(paths.archive);
  auto [manifest, manifestErr] = sys::Replacement::Begin(paths.manifest);
  if (manifestErr) return {false, manifestErr};
  if (sys::Error err = manifest.file().WriteAll(manifestBytes.data(), manifestBytes.size())) {
    return {false, err};
  }
  sys::Replacement archive;
  if (!archiveInPlace) {
    auto [staged, stagedErr] = sys::Replacement::Begin(paths.archive);
    if (stagedErr) return {false, stagedErr};
    archive = std::move(staged);
    // Hashed again as it is copied: a pending archive that changed since
    // the first pass is no update.
    if (source.Rewind()) return {};
    Hashed copied = hashCopy(source, &archive.file(), payload);
    if (copied.err) return {false, copied.err};
    if (!copied.vouched) return {};
  }
  // The pending file may have changed since the versions were read: the
  // version that counts is the one in the bytes the hash vouched for, the
  // owner-only staged copy (or the archive itself when it is in place).
  sys::File& vouched = archiveInPlace ? source : archive.file();
  if (!mayReplace(asar::ReadArchiveVersion(vouched), installed, keys, paths)) return noUpdate();

  return {false, renamePair(manifest, archiveInPlace ? nullptr : &archive)};
}

// A restart into a staged update starts this launch as Kavrel ends, while
// the launch that started it may not yet have let go of its shared hold: a
// short wait installs the update now rather than at the next start. A
// Kavrel that another launch keeps running costs this launch the wait.
sys::Result<bool> takeExclusive(sys::FileLock& lock) {
  constexpr auto kWait = std::chrono::seconds(2);
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    sys::Result<bool> taken = lock.TryLockExclusive();
    if (taken.value || taken.err || !lock.isOpen() ||
        std::chrono::steady_clock::now() >= deadline) {
      return taken;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

InstallOutcome InstallPending(const key::KeySet& keys, const InstallPaths& paths,
                              sys::FileLock& lock) {
  // The manifest's bytes are read once: those checked are those installed.
  sys::SmallFile pending = sys::ReadSmallFile(paths.pendingManifest, key::maxManifestSize());
  if (pending.err || pending.tooLarge) return {};
  auto [payload, openErr] = key::openManifest(keys, pending.bytes);
  if (openErr || payload.empty()) return {};

  // The installed manifest holds the bytes just checked, so their payload
  // decides; the archive is read once, as the integrity check would.
  sys::SmallFile installed = sys::ReadSmallFile(paths.manifest, key::maxManifestSize());
  if (!installed.err && !installed.tooLarge && installed.bytes == pending.bytes) {
    auto [digest, digestErr] = key::manifestPayload(paths.archive);
    if (!digestErr && key::vouchesFor(payload, digest)) return {true, {}};
  }

  // One install at a time, and none under a Kavrel that another launch
  // started: that launch holds the lock shared until its Kavrel ends.
  // No lock (no lock file this user may write), no install.
  if (!lock.isOpen()) return {};
  auto [exclusive, lockErr] = takeExclusive(lock);
  if (!exclusive || lockErr) {
    if (lock.isOpen()) lock.LockShared();
    return {};
  }
  InstallOutcome outcome = installPair(keys, pending.bytes, payload, paths);
  lock.LockShared();
  return outcome;
}

}  // namespace client
