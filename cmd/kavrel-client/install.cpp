#include "install.h"

#include "copy_file.h"
#include "key/checks.h"
#include "sys/file.h"
#include "sys/file_info.h"

namespace client {
namespace {

// Copies the checked manifest bytes and the pending archive beside their
// destinations and renames them into place once the archive's bytes, as
// copied, are the ones `payload` vouches for. No error: installed, or no
// update.
sys::Error installPair(const sys::Bytes& manifestBytes, const std::string& payload,
                       const InstallPaths& paths) {
  // Refused before anything is written, so nothing changes.
  if (sys::Error err = checkDestination(paths.manifest)) return err;
  if (sys::Error err = checkDestination(paths.archive)) return err;

  auto [source, openErr] = sys::File::OpenRegular(paths.pendingArchive);
  if (openErr) return {};
  // -asar may name the pending archive itself: it is only checked.
  auto [sourceId, idErr] = sys::GetFileId(source);
  auto [archiveId, archiveIdErr] = sys::GetFileId(paths.archive);
  const bool archiveInPlace = !idErr && !archiveIdErr && sourceId == archiveId;

  auto [manifest, manifestErr] = sys::Replacement::Begin(paths.manifest);
  if (manifestErr) return manifestErr;
  if (sys::Error err = manifest.file().WriteAll(manifestBytes.data(), manifestBytes.size())) {
    return err;
  }
  sys::Replacement archive;
  if (!archiveInPlace) {
    auto [staged, stagedErr] = sys::Replacement::Begin(paths.archive);
    if (stagedErr) return stagedErr;
    archive = std::move(staged);
  }

  key::Sha256 sha;
  StreamCopy copy =
      copyStream(source, archiveInPlace ? nullptr : &archive.file(),
                 [&sha](const std::uint8_t* data, std::size_t n) { return sha.Update(data, n); });
  if (copy.readFailed) return {};
  if (copy.err) return copy.err;
  auto [digest, digestErr] = sha.HexDigest();
  if (digestErr) return digestErr;
  if (!key::vouchesFor(payload, digest)) return {};

  if (sys::Error err = manifest.Commit()) return err;
  if (!archiveInPlace) return archive.Commit();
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
  sys::Error err = installPair(pending.bytes, payload, paths);
  if (lock.isOpen()) lock.LockShared();
  return {false, err};
}

}  // namespace client
