#include "install.h"

#include <optional>

#include "asar/archive_version.h"
#include "copy_file.h"
#include "key/checks.h"
#include "sys/file.h"
#include "sys/file_info.h"

namespace client {
namespace {

// The installed archive as the install decision sees it; each part is read
// only when the decision needs it.
struct Installed {
  asar::ArchiveVersion version;
  std::optional<bool> vouched;  // by the installed manifest
};

asar::ArchiveVersion versionAt(const std::string& path) {
  auto [file, err] = sys::File::OpenRegular(path);
  if (err) {
    asar::ArchiveVersion none;
    none.none = asar::NoVersion::kUnreadable;
    return none;
  }
  return asar::ReadArchiveVersion(file);
}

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

// Copies the checked manifest bytes and the pending archive beside their
// destinations and renames them into place once the archive's bytes, as
// copied, are the ones `payload` vouches for and their version may replace
// the installed one. No error: installed, or no update.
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

  // Decided first from the open pending file, so that no older pair costs
  // a copy; decided again below from the bytes the manifest vouched for.
  Installed installed{versionAt(paths.archive), std::nullopt};
  // No update: the integrity check may take the installed archive as
  // checked when the decision found its manifest vouching for it.
  const auto noUpdate = [&installed]() -> InstallOutcome {
    return {installed.vouched.value_or(false), {}};
  };
  if (!mayReplace(asar::ReadArchiveVersion(source), installed, keys, paths)) return noUpdate();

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
  }

  key::Sha256 sha;
  StreamCopy copy =
      copyStream(source, archiveInPlace ? nullptr : &archive.file(),
                 [&sha](const std::uint8_t* data, std::size_t n) { return sha.Update(data, n); });
  if (copy.readFailed) return {};
  if (copy.err) return {false, copy.err};
  auto [digest, digestErr] = sha.HexDigest();
  if (digestErr) return {false, digestErr};
  if (!key::vouchesFor(payload, digest)) return {};
  // The pending file may have changed since the first look: the version
  // that counts is the one in the bytes just vouched for.
  sys::File& vouched = archiveInPlace ? source : archive.file();
  if (!mayReplace(asar::ReadArchiveVersion(vouched), installed, keys, paths)) return noUpdate();

  if (sys::Error err = manifest.Commit()) return {false, err};
  if (!archiveInPlace) return {false, archive.Commit()};
  return {};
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
  if (lock.isOpen()) {
    auto [exclusive, lockErr] = lock.TryLockExclusive();
    if (!exclusive || lockErr) {
      lock.LockShared();
      return {};
    }
  }
  InstallOutcome outcome = installPair(keys, pending.bytes, payload, paths);
  if (lock.isOpen()) lock.LockShared();
  return outcome;
}

}  // namespace client
