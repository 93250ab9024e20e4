#include "install.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "asar/archive_version.h"
#include "copy_file.h"
#include "key/checks.h"
#include "release_trust.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/system_error.h"

namespace client {
namespace {

// The bytes an archive's version was read from, to be found again in a
// pass over the whole file: a version counts only when the hash that
// vouched for the file saw those same bytes.
class VersionBytes {
 public:
  // The version of `file`, read by position, keeping what it was read from.
  asar::ArchiveVersion Read(sys::File& file) {
    auto [size, err] = file.Size();
    if (err) {
      asar::ArchiveVersion none;
      none.none = asar::NoVersion::kUnreadable;
      return none;
    }
    size_ = size;
    return asar::ReadArchiveVersion(
        size, [this, &file](std::uint64_t at, void* buf, std::size_t n) {
          if (sys::ReadFullAt(file, buf, n, at)) return false;
          pieces_.push_back({at, std::string(static_cast<const char*>(buf), n)});
          return true;
        });
  }
  // A pass from the file's first byte, piece after piece.
  void StartPass() {
    at_ = 0;
    same_ = true;
  }
  void See(const std::uint8_t* data, std::size_t n) {
    for (const Piece& p : pieces_) {
      const std::uint64_t lo = std::max(p.at, at_);
      const std::uint64_t hi = std::min<std::uint64_t>(p.at + p.bytes.size(), at_ + n);
      if (lo < hi && std::memcmp(data + (lo - at_), p.bytes.data() + (lo - p.at), hi - lo) != 0) {
        same_ = false;
      }
    }
    at_ += n;
  }
  // Did the pass, now at its end, hold every byte read, at the size read?
  bool Same() const { return same_ && at_ == size_; }

 private:
  struct Piece {
    std::uint64_t at;
    std::string bytes;
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0, at_ = 0;
  bool same_ = true;
};

// Hashes what is left of `source`, copying it into `out` unless that is
// nullptr, and showing each piece to `seen` when given: does the payload
// vouch for those bytes?
struct Hashed {
  bool vouched = false;
  bool readFailed = false;  // no answer: the source could not be read
  sys::Error err;           // a write or hashing failure
  std::string digest;       // of the bytes read, when they were all read
};
Hashed hashCopy(sys::File& source, sys::File* out, const std::string& payload,
                VersionBytes* seen = nullptr) {
  key::Sha256 sha;
  if (seen) seen->StartPass();
  StreamCopy copy = copyStream(source, out, [&sha, seen](const std::uint8_t* data, std::size_t n) {
    if (seen) seen->See(data, n);
    return sha.Update(data, n);
  });
  if (copy.readFailed) return {false, true, {}, {}};
  if (copy.err) return {false, false, copy.err, {}};
  auto [digest, digestErr] = sha.HexDigest();
  if (digestErr) return {false, false, digestErr, {}};
  const bool vouched = key::vouchesFor(payload, digest);
  return {vouched, false, {}, std::move(digest)};
}

// A question the decision asks of the installed files: yes, no, or no
// answer (a read that failed; the files may be healthy).
enum class Answer { kYes, kNo, kUnknown };

// The installed pair as the decision under the shared hold found it; each
// part is read once, and only when the decision needs it.
struct Installed {
  sys::SmallFile manifest;
  // No archive file at its path: nothing there, or a folder or other
  // non-regular entry (which the install then refuses as CopyFile does).
  bool missing = false;
  std::optional<sys::FileId> id;  // of whatever is at the archive's path
  asar::ArchiveVersion version;
  std::optional<bool> vouched;  // by the installed manifest
};

// Reads the installed archive's identity and version. False: no answer
// (it is there but cannot be read), so nothing is installed this launch.
// The file is closed again at once: on Windows an open handle would make
// the rename of another launch's install fail once this one lets go of
// its shared hold.
bool readInstalled(const InstallPaths& paths, Installed& installed) {
  auto [file, err] = sys::File::OpenRegular(paths.archive);
  if (err) {
    auto [info, statErr] = sys::Stat(paths.archive);
    if (statErr) {
      installed.missing = sys::IsNotExist(statErr);
      return installed.missing;
    }
    if (sys::IsRegular(info.mode)) return false;
    auto [id, idErr] = sys::GetFileId(paths.archive);
    if (idErr) return false;
    installed.missing = true;
    installed.id = id;
    return true;
  }
  auto [id, idErr] = sys::GetFileId(file);
  if (idErr) return false;
  installed.id = id;
  installed.version = asar::ReadArchiveVersion(file);
  return installed.version.none != asar::NoVersion::kUnreadable;
}

// Does the installed manifest, as read, vouch for the installed archive? A
// manifest that is missing or badly signed, an archive that is missing or
// holds other bytes: no. A read that fails: no answer.
Answer installedVouched(const key::KeySet& keys, const InstallPaths& paths,
                        const Installed& installed) {
  if (installed.missing) return Answer::kNo;
  const sys::SmallFile& m = installed.manifest;
  if (m.err) return sys::IsNotExist(m.err) ? Answer::kNo : Answer::kUnknown;
  if (m.tooLarge) return Answer::kNo;
  auto [payload, openErr] = key::openManifest(keys, m.bytes);
  if (openErr) return Answer::kNo;
  auto [archive, err] = sys::File::OpenRegular(paths.archive);
  if (err) return sys::IsNotExist(err) ? Answer::kNo : Answer::kUnknown;
  Hashed h = hashCopy(archive, nullptr, payload);
  if (h.readFailed || h.err) return Answer::kUnknown;
  return h.vouched ? Answer::kYes : Answer::kNo;
}

// May a vouched pending archive of version `pending` replace the installed
// one? Updates only move forward: a newer version installs, an older or
// equal one does not, nor does one without a version over one with a
// version. Two archives without a version install as before versions
// counted. Whatever the versions, a vouched pair repairs an installation
// whose own manifest no longer vouches for its archive, but only on that
// answer: an installation that cannot be read may be a healthy newer one.
Answer mayReplace(const asar::ArchiveVersion& pending, Installed& installed,
                  const key::KeySet& keys, const InstallPaths& paths) {
  if (!pending.has() && !installed.version.has()) return Answer::kYes;
  if (asar::IsNewer(pending, installed.version)) return Answer::kYes;
  if (!installed.vouched) {
    Answer a = installedVouched(keys, paths, installed);
    if (a == Answer::kUnknown) return a;
    installed.vouched = a == Answer::kYes;
  }
  return *installed.vouched ? Answer::kNo : Answer::kYes;
}

// Is the installation still the one decided on under the shared hold? The
// hold is given up for a moment before it is taken exclusive, and another
// launch may install meanwhile: every install renames a new archive into
// place and its manifest beside it.
bool sameInstallation(const InstallPaths& paths, const Installed& before) {
  sys::SmallFile m = sys::ReadSmallFile(paths.manifest, key::maxManifestSize());
  if (m.err || before.manifest.err) {
    if (!m.err || !before.manifest.err) return false;
    if (m.err.systemCode() != before.manifest.err.systemCode()) return false;
  } else if (m.tooLarge != before.manifest.tooLarge || m.bytes != before.manifest.bytes) {
    return false;
  }
  auto [id, err] = sys::GetFileId(paths.archive);
  if (!before.id) return err && sys::IsNotExist(err);
  return !err && id == *before.id;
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

// Puts the trust file's bytes in place, staged beside it (owner-only until
// whole) and renamed in.
sys::Error installTrustFile(const std::string& path, const sys::Bytes& bytes) {
  sys::RemoveStaleStaging(path);
  auto [staged, err] = sys::Replacement::Begin(path);
  if (err) return err;
  if (sys::Error werr = staged.file().WriteAll(bytes.data(), bytes.size())) return werr;
  return staged.Commit();
}

// What the decision under the shared hold found: the pending archive open,
// its version and the bytes it was read from.
struct Pending {
  sys::File source;
  asar::ArchiveVersion version;
  VersionBytes versionBytes;
};

// Installs the checked manifest bytes and the pending archive once the
// archive's bytes are the ones `payload` vouches for and their version may
// replace the installed one. No error: installed, or no update. Only the
// exclusive holder of the install lock calls it.
InstallOutcome installPair(const key::KeySet& keys, const sys::Bytes& manifestBytes,
                           const std::string& payload, const InstallPaths& paths,
                           const TrustPaths& trustPaths, ReleaseGate& gate, Pending& pending,
                           Installed& installed) {
  // Refused before anything is written, so nothing changes.
  if (sys::Error err = checkDestination(paths.manifest)) return {false, err};
  if (sys::Error err = checkDestination(paths.archive)) return {false, err};

  sys::File& source = pending.source;
  // -asar may name the pending archive itself: it is only checked.
  auto [sourceId, idErr] = sys::GetFileId(source);
  const bool archiveInPlace = !idErr && !installed.missing && sourceId == *installed.id;
  const auto noUpdate = [&installed]() -> InstallOutcome {
    return {installed.vouched.value_or(false), {}};
  };

  // Decided from the archive before anything is written: whatever the
  // pending folder holds is only read unless its manifest vouches for it.
  if (source.Rewind()) return {};
  Hashed first = hashCopy(source, nullptr, payload, &pending.versionBytes);
  if (first.err) return {false, first.err};
  if (!first.vouched || !gate.Digest(first.digest)) return {};
  bool versionVouched = pending.versionBytes.Same();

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
    Hashed copied = hashCopy(source, &archive.file(), payload, &pending.versionBytes);
    if (copied.err) return {false, copied.err};
    if (!copied.vouched || !gate.Digest(copied.digest)) return {};
    versionVouched = pending.versionBytes.Same();
  }
  // The version that counts is the one in the bytes the hash vouched for.
  // It was read once, before the wait for the lock; when the pending file
  // changed since, it is read again from the owner-only staged copy (or
  // the archive itself when it is in place).
  if (!versionVouched) {
    sys::File& vouched = archiveInPlace ? source : archive.file();
    const asar::ArchiveVersion version = asar::ReadArchiveVersion(vouched);
    if (!gate.Version(version.text) ||
        mayReplace(version, installed, keys, paths) != Answer::kYes) {
      return noUpdate();
    }
  }
  // The trust file goes in first: killed before the pair follows, the next
  // launch finds the pair named by a statement its new trust verifies.
  if (gate.trustToInstall()) {
    if (sys::Error err = installTrustFile(trustPaths.trustFile, *gate.trustToInstall())) {
      return {false, err};
    }
  }
  return {false, renamePair(manifest, archiveInPlace ? nullptr : &archive)};
}

// Takes the install lock exclusive: at once, or within `wait` when another
// launch holds it.
sys::Result<bool> takeExclusive(sys::FileLock& lock, std::chrono::milliseconds wait) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + wait;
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
                              sys::FileLock& lock, std::chrono::milliseconds holdWait) {
  return InstallPending(keys, paths, TrustPaths{}, lock, holdWait);
}

InstallOutcome InstallPending(const key::KeySet& keys, const InstallPaths& paths,
                              const TrustPaths& trustPaths, sys::FileLock& lock,
                              std::chrono::milliseconds holdWait) {
  // The manifest's bytes are read once: those checked are those installed.
  sys::SmallFile pendingManifest =
      sys::ReadSmallFile(paths.pendingManifest, key::maxManifestSize());
  if (pendingManifest.err || pendingManifest.tooLarge) return {};
  auto [payload, openErr] = key::openManifest(keys, pendingManifest.bytes);
  if (openErr || payload.empty()) return {};

  // The installed manifest holds the bytes just checked, so their payload
  // decides; the archive is read once, as the integrity check would.
  Installed installed;
  installed.manifest = sys::ReadSmallFile(paths.manifest, key::maxManifestSize());
  if (!installed.manifest.err && !installed.manifest.tooLarge &&
      installed.manifest.bytes == pendingManifest.bytes) {
    auto [digest, digestErr] = key::manifestPayload(paths.archive);
    if (!digestErr && key::vouchesFor(payload, digest)) return {true, {}};
  }

  // One install at a time, and none under a Kavrel that another launch
  // started: that launch holds the lock shared until its Kavrel ends.
  // No lock (no lock file this user may write), no install.
  if (!lock.isOpen()) return {};

  // Decided under the shared hold, from the headers: a pair that may not
  // replace the installed release costs no wait and no hash of its own.
  Pending pending;
  auto [source, sourceErr] = sys::File::OpenRegular(paths.pendingArchive);
  if (sourceErr) return {};
  pending.source = std::move(source);
  pending.version = pending.versionBytes.Read(pending.source);
  if (!readInstalled(paths, installed)) return {};
  // The integrity check may take the installed archive as checked when
  // the decision found its manifest vouching for it.
  const auto noUpdate = [&installed]() -> InstallOutcome {
    return {installed.vouched.value_or(false), {}};
  };
  if (mayReplace(pending.version, installed, keys, paths) != Answer::kYes) return noUpdate();

  // What the release key says of the pair, from documents read once; the
  // size it names is compared on the open file before the pending archive
  // is hashed, so a huge file beside a real manifest is never read.
  ReleaseGate gate;
  if (!gate.Decide(trustPaths, pendingManifest.bytes)) return noUpdate();
  auto [size, sizeErr] = pending.source.Size();
  if (sizeErr || !gate.Size(size) || !gate.Version(pending.version.text)) return noUpdate();

  auto [exclusive, lockErr] = takeExclusive(lock, holdWait);
  if (!exclusive || lockErr) {
    if (lock.isOpen()) lock.LockShared();
    return {};
  }
  InstallOutcome outcome;
  if (sameInstallation(paths, installed) && gate.Unchanged(trustPaths)) {
    outcome = installPair(keys, pendingManifest.bytes, payload, paths, trustPaths, gate, pending,
                          installed);
  }
  lock.LockShared();
  return outcome;
}

}  // namespace client
