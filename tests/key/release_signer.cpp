#include "release_signer.h"

#include <gtest/gtest.h>

#include <memory>

#include "key/checks.h"
#include "support/scratch_dir.h"
#include "sys/file.h"
#include "sys/path.h"

namespace releasetest {

namespace {

sys::Bytes bytesOf(const std::string& s) { return sys::Bytes(s.begin(), s.end()); }

std::string sha256Of(const std::string& bytes) {
  auto [hex, err] = key::Sha256Hex(bytesOf(bytes));
  EXPECT_FALSE(err) << err.message();
  return hex;
}

}  // namespace

key::ReleaseKey NewKey() {
  auto [k, err] = key::GenerateReleaseKey();
  EXPECT_FALSE(err) << err.message();
  return std::move(k);
}

std::string RootEnvelope(std::uint64_t version, const std::vector<const key::ReleaseKey*>& keys,
                         const std::vector<const key::ReleaseKey*>& signers) {
  std::vector<key::PublicKey> pubs;
  for (const key::ReleaseKey* k : keys) pubs.push_back(k->publicKey());
  auto [text, err] =
      key::SignEnvelope(signers, key::kRootPayloadType, key::RootPayload(version, pubs));
  EXPECT_FALSE(err) << err.message();
  return text;
}

std::string TrustFileOf(const std::vector<std::string>& roots) {
  auto [text, err] = key::TrustFileText(roots);
  EXPECT_FALSE(err) << err.message();
  return text;
}

std::string Signed(const key::ReleaseKey& signer, const char* type, const std::string& payload) {
  auto [text, err] = key::SignEnvelope(signer, type, bytesOf(payload));
  EXPECT_FALSE(err) << err.message();
  return text;
}

Publisher::Publisher() {
  keys_.push_back(std::make_unique<key::ReleaseKey>(NewKey()));
  roots_.push_back(RootEnvelope(1, {keys_[0].get()}, {keys_[0].get()}));
}

void Publisher::Rotate() {
  const key::ReleaseKey* old = keys_.back().get();
  keys_.push_back(std::make_unique<key::ReleaseKey>(NewKey()));
  const key::ReleaseKey* fresh = keys_.back().get();
  roots_.push_back(RootEnvelope(roots_.size() + 1, {fresh}, {old, fresh}));
}

key::ReleaseStatement StatementFor(const std::string& archive, const std::string& manifest,
                                   const std::string& version) {
  const std::string a = testing_support::ReadFileBytes(archive);
  key::ReleaseStatement s;
  s.version = version;
  s.channels = {"latest"};
  s.archiveSize = a.size();
  s.archiveSha256 = sha256Of(a);
  s.manifestSha256 = sha256Of(testing_support::ReadFileBytes(manifest));
  return s;
}

std::string StatementFile(const key::ReleaseStatement& statement, const key::ReleaseKey& signer) {
  const sys::Bytes payload = key::StatementPayload(statement);
  return Signed(signer, key::kReleasePayloadType, std::string(payload.begin(), payload.end()));
}

void SignPending(const std::string& dir, const std::string& version, const key::ReleaseKey& signer,
                 const std::optional<std::string>& trustFile,
                 void (*edit)(key::ReleaseStatement&)) {
  key::ReleaseStatement s =
      StatementFor(sys::JoinPath({dir, "app.asar"}), sys::JoinPath({dir, "asar.key"}), version);
  if (edit) edit(s);
  if (trustFile) {
    testing_support::WriteFileBytes(sys::JoinPath({dir, key::kTrustFileName}), *trustFile);
  }
  testing_support::WriteFileBytes(sys::JoinPath({dir, key::kStatementFileName}),
                                  StatementFile(s, signer));
}

}  // namespace releasetest
