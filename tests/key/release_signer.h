// Signed release documents for tests, made with the key module itself: a
// publisher's chain of release keys and its trust file, and statements
// naming a pending pair, so no kavrel-seal verb is needed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "key/trust.h"

namespace releasetest {

// A fresh Ed25519 key; fails the test when none can be made.
key::ReleaseKey NewKey();

// A root envelope of `version` listing `keys`, signed by each of `signers`.
std::string RootEnvelope(std::uint64_t version, const std::vector<const key::ReleaseKey*>& keys,
                         const std::vector<const key::ReleaseKey*>& signers);
// A trust file of these root envelopes.
std::string TrustFileOf(const std::vector<std::string>& roots);
// An envelope of `type` over `payload` (text), signed by `signer`.
std::string Signed(const key::ReleaseKey& signer, const char* type, const std::string& payload);

// A publisher: root 1 holds one fresh key; each rotation adds a root with a
// fresh key, signed by the old key and the new one, and retires the old.
class Publisher {
 public:
  Publisher();
  void Rotate();
  const key::ReleaseKey& current() const { return *keys_.back(); }
  // The first key, retired after a rotation.
  const key::ReleaseKey& first() const { return *keys_.front(); }
  std::string TrustFile() const { return TrustFileOf(roots_); }

 private:
  std::vector<std::unique_ptr<key::ReleaseKey>> keys_;
  std::vector<std::string> roots_;
};

// The statement that names exactly the pair `archive` and `manifest`
// (files), for archive version `version`, on channel "latest".
key::ReleaseStatement StatementFor(const std::string& archive, const std::string& manifest,
                                   const std::string& version);
// release.json for `statement`, signed by `signer`.
std::string StatementFile(const key::ReleaseStatement& statement, const key::ReleaseKey& signer);

// Signs the pending folder `dir` (its app.asar and asar.key) as a release
// of `version`: writes release.json signed by `signer` and, when given,
// release-keys.json. `edit` may change the statement first.
void SignPending(const std::string& dir, const std::string& version, const key::ReleaseKey& signer,
                 const std::optional<std::string>& trustFile,
                 void (*edit)(key::ReleaseStatement&) = nullptr);

}  // namespace releasetest
