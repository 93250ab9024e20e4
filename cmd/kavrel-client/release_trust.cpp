#include "release_trust.h"

#include "key/envelope.h"
#include "key/release_key.h"
#include "key/trust.h"
#include "sys/system_error.h"

namespace client {

namespace {

// The pending statement, when it verifies under `keys` and names the
// pending manifest's bytes.
std::optional<key::ReleaseStatement> verifiedStatement(const std::string& path,
                                                       const std::vector<key::PublicKey>& keys,
                                                       const sys::Bytes& pendingManifest) {
  sys::SmallFile f = sys::ReadSmallFile(path, key::kMaxSignedDocumentSize);
  if (f.err || f.tooLarge) return std::nullopt;
  auto [envelope, envErr] = key::ParseEnvelope(f.bytes);
  if (envErr || !key::VerifyEnvelope(envelope, key::kReleasePayloadType, keys)) return std::nullopt;
  auto [statement, stErr] = key::ParseStatement(envelope.payload);
  if (stErr) return std::nullopt;
  auto [manifestSha, shaErr] = key::Sha256Hex(pendingManifest);
  if (shaErr || manifestSha != statement.manifestSha256) return std::nullopt;
  return statement;
}

bool sameRead(const sys::SmallFile& a, const sys::SmallFile& b) {
  if (a.err || b.err) return a.err && b.err && a.err.systemCode() == b.err.systemCode();
  return a.tooLarge == b.tooLarge && a.bytes == b.bytes;
}

}  // namespace

bool ReleaseGate::Decide(const TrustPaths& paths, const sys::Bytes& pendingManifest) {
  mode_ = Mode::kNone;
  trustToInstall_.reset();
  if (paths.trustFile.empty()) return true;
  installed_ = sys::ReadSmallFile(paths.trustFile, key::kMaxSignedDocumentSize);
  if (installed_.err && sys::IsNotExist(installed_.err)) {
    adopt(paths, pendingManifest);
    return true;
  }
  if (installed_.err || installed_.tooLarge) return false;
  auto [trust, err] = key::ParseTrustFile(installed_.bytes);
  if (err) return false;
  key::Root current = trust.last();

  // A pending trust file must continue the installed one; one that does
  // not is refused whole, and with it the pair.
  sys::SmallFile offered = sys::ReadSmallFile(paths.pendingTrustFile, key::kMaxSignedDocumentSize);
  if (!offered.err) {
    if (offered.tooLarge) return false;
    auto [advanced, advErr] = key::AdvanceTrust(current, offered.bytes);
    if (advErr) return false;
    if (advanced.advanced) {
      current = std::move(advanced.current);
      trustToInstall_ = std::move(offered.bytes);
    }
  } else if (!sys::IsNotExist(offered.err)) {
    return false;
  }

  std::optional<key::ReleaseStatement> statement =
      verifiedStatement(paths.pendingStatement, current.keys, pendingManifest);
  if (!statement) return false;
  statement_ = std::move(*statement);
  mode_ = Mode::kRequired;
  return true;
}

void ReleaseGate::adopt(const TrustPaths& paths, const sys::Bytes& pendingManifest) {
  sys::SmallFile offered = sys::ReadSmallFile(paths.pendingTrustFile, key::kMaxSignedDocumentSize);
  if (offered.err || offered.tooLarge) return;
  auto [trust, err] = key::ParseTrustFile(offered.bytes);
  if (err) return;
  std::optional<key::ReleaseStatement> statement =
      verifiedStatement(paths.pendingStatement, trust.last().keys, pendingManifest);
  if (!statement) return;
  statement_ = std::move(*statement);
  trustToInstall_ = std::move(offered.bytes);
  mode_ = Mode::kAdopt;
}

bool ReleaseGate::check(bool named) {
  if (named || mode_ == Mode::kNone) return true;
  if (mode_ == Mode::kRequired) return false;
  // Without a trust file the pair installs as it always has; it only
  // adopts nothing.
  mode_ = Mode::kNone;
  trustToInstall_.reset();
  return true;
}

bool ReleaseGate::Unchanged(const TrustPaths& paths) const {
  if (paths.trustFile.empty()) return true;
  return sameRead(installed_, sys::ReadSmallFile(paths.trustFile, key::kMaxSignedDocumentSize));
}

}  // namespace client
