// The release-signing readers (envelope, trust file, statement) on any
// bytes. Properties: an envelope that verifies under the fixed key carries
// exactly the signature that key makes (Ed25519 is deterministic, so no
// other encoding of a signature is accepted); a trust file that parses is
// a chain as the format says and advances from its own first root to its
// last; a statement that parses reads back the same from what the
// publisher's side writes for it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "key/trust.h"

namespace {

// The committed test key (data/release-key.pem), whose signatures seed
// the corpus.
const key::ReleaseKey& fixedKey() {
  static const key::ReleaseKey k = [] {
    const std::string pem = fuzz::ReadFileOrDie(fuzz::DataDir() + "/release-key.pem");
    auto [loaded, err] = key::LoadPrivateKey(sys::Bytes(pem.begin(), pem.end()));
    if (err) fuzz::PropertyFailed("the fixed release key does not load");
    return std::move(loaded);
  }();
  return k;
}

void checkEnvelope(const sys::Bytes& bytes) {
  auto [e, err] = key::ParseEnvelope(bytes);
  if (err) return;
  if (e.signatures.empty() || e.signatures.size() > key::kMaxSignatures) {
    fuzz::PropertyFailed("an envelope with a signature count out of bounds");
  }
  const key::PublicKey& pub = fixedKey().publicKey();
  for (const char* type : {key::kReleasePayloadType, key::kRootPayloadType}) {
    if (!key::VerifyEnvelope(e, type, {pub})) continue;
    if (e.payloadType != type) fuzz::PropertyFailed("verified as another type");
    auto [sig, signErr] = fixedKey().Sign(key::PreAuthEncoding(e.payloadType, e.payload));
    bool found = false;
    for (const key::EnvelopeSignature& s : e.signatures) {
      found = found || (s.keyId == pub.keyId && s.sig == sig);
    }
    if (signErr || !found) fuzz::PropertyFailed("a signature the key does not make verified");
  }
  // The payload as a statement too.
  auto [st, stErr] = key::ParseStatement(e.payload);
  (void)st;
  (void)stErr;
}

void checkTrustFile(const sys::Bytes& bytes) {
  auto [t, err] = key::ParseTrustFile(bytes);
  if (err) return;
  if (t.roots.empty() || t.roots.size() > key::kMaxRoots) fuzz::PropertyFailed("root count");
  for (std::size_t i = 0; i < t.roots.size(); ++i) {
    const key::Root& r = t.roots[i];
    if (r.version != i + 1) fuzz::PropertyFailed("versions out of order");
    if (r.keys.empty() || r.keys.size() > key::kMaxRootKeys) fuzz::PropertyFailed("key count");
    for (const key::PublicKey& k : r.keys) {
      if (key::Sha256Hex(k.spki).value != k.keyId) fuzz::PropertyFailed("a key id not its key's");
    }
  }
  auto [adv, advErr] = key::AdvanceTrust(t.roots.front(), bytes);
  if (advErr || adv.current.version != t.last().version || adv.advanced != (t.roots.size() > 1)) {
    fuzz::PropertyFailed("a trust file does not advance from its own root 1");
  }
}

void checkStatement(const sys::Bytes& bytes) {
  auto [st, err] = key::ParseStatement(bytes);
  if (err) return;
  const sys::Bytes written = key::StatementPayload(st);
  auto [back, backErr] = key::ParseStatement(written);
  if (backErr || key::StatementPayload(back) != written || back.version != st.version ||
      back.archiveSize != st.archiveSize || back.archiveSha256 != st.archiveSha256 ||
      back.manifestSha256 != st.manifestSha256 || back.channels != st.channels ||
      back.patches.size() != st.patches.size()) {
    fuzz::PropertyFailed("a statement does not read back as written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const sys::Bytes bytes(data, data + size);
  checkEnvelope(bytes);
  checkTrustFile(bytes);
  checkStatement(bytes);
  return 0;
}
