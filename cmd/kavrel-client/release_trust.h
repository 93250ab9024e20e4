// The launch's trust decision: with a trust file installed, a pending pair
// installs only when the publisher's release key vouches for exactly that
// pair; without one, a pair that brings a verifying trust file and
// statement adopts them (docs/release-signing.md, "The launch's rule" and
// "Adoption").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "key/statement.h"
#include "sys/file.h"

namespace client {

struct TrustPaths {
  std::string trustFile;         // KEYDIR/release-keys.json; "" for none (no trust, no adoption)
  std::string pendingTrustFile;  // NEXT/release-keys.json
  std::string pendingStatement;  // NEXT/release.json
};

// What the decision asks of the pending pair as the install reads it.
class ReleaseGate {
 public:
  enum class Mode {
    kNone,      // no trust file, nothing to adopt: the manifest alone decides
    kRequired,  // a trust file is installed: the statement must name the pair
    kAdopt,     // none installed: the pair adopts the pending trust file if named
  };

  // Reads the installed trust file and the pending documents once. False:
  // no install this launch (a trust file that cannot be read or parsed, a
  // pending trust file that does not continue it, a statement that does not
  // verify under the trusted keys or names another manifest).
  bool Decide(const TrustPaths& paths, const sys::Bytes& pendingManifest);

  // Each fact of the pair as the install finds it: may the install go on?
  // A fact the statement does not name refuses the pair under a trust file
  // and only ends the adoption without one.
  bool Size(std::uint64_t size) { return check(statement_.archiveSize == size); }
  bool Digest(const std::string& sha256) { return check(statement_.archiveSha256 == sha256); }
  bool Version(const std::string& text) { return check(statement_.version == text); }

  Mode mode() const { return mode_; }
  // The trust file to install with the pair, renamed in before it: the
  // pending one, when it advanced the installed trust or is adopted.
  const std::optional<sys::Bytes>& trustToInstall() const { return trustToInstall_; }
  // Is the installed trust file still the one decided on? (Read again
  // under the exclusive hold: another launch may have installed one.)
  bool Unchanged(const TrustPaths& paths) const;

 private:
  bool check(bool named);
  void adopt(const TrustPaths& paths, const sys::Bytes& pendingManifest);

  Mode mode_ = Mode::kNone;
  key::ReleaseStatement statement_;
  std::optional<sys::Bytes> trustToInstall_;
  sys::SmallFile installed_;
};

}  // namespace client
