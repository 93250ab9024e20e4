/*
 * Turns the trust file's JSON into a chain of roots, moves an installation's trusted root forward
 * along such a chain, and writes both formats for the publisher. Both readers go through
 * parseTrust, which for each entry unpacks the envelope, has rootFrom check the payload's form,
 * then verifies signatures against the root's own keys and those of its predecessor. The first
 * failure ends the parse, so a caller never receives part of a chain. No state is kept between
 * calls.
 */
#include "key/trust.h"

#include "key/base64.h"
#include "key/signed_json.h"

namespace key {

namespace {

// The index counts from 0 but the message from 1, so index 0 reads "root 1", matching the version
// that entry must carry.
sys::Error rootError(std::size_t index, const std::string& what) {
  return sys::Error("release-keys.json: root " + std::to_string(index + 1) + ": " + what);
}

// A root's payload, read only once its signatures are to be checked.
sys::Result<Root> rootFrom(const Envelope& e) {
  const auto bad = [](const char* what) { return sys::Result<Root>{{}, sys::Error(what)}; };
  if (e.payloadType != kRootPayloadType) return bad("not a root envelope");
  nlohmann::json j;
  if (!signed_json::Parse(e.payload, &j) || !j.is_object())
    return bad("payload is not a JSON object");
  std::uint64_t format = 0;
  auto f = j.find("kavrelRoot");
  if (f == j.end() || !signed_json::Integer(*f, 1, 1, &format)) return bad("kavrelRoot is not 1");
  Root root;
  auto v = j.find("version");
  if (v == j.end() || !signed_json::Integer(*v, 1, kMaxRoots, &root.version)) {
    return bad("version is not 1 to 64");
  }
  auto keys = j.find("keys");
  if (keys == j.end() || !keys->is_array() || keys->empty() || keys->size() > kMaxRootKeys) {
    return bad("keys is not 1 to 8 keys");
  }
  for (const nlohmann::json& k : *keys) {
    const std::string* id = signed_json::String(k, "keyid");
    const std::string* pub = signed_json::String(k, "publicKey");
    sys::Bytes spki;
    if (!id || !pub || pub->find_first_of("\r\n") != std::string::npos ||
        !decodeBase64(*pub, &spki)) {
      return bad("a key is not a keyid and a Base64 publicKey");
    }
    auto [key, err] = ParsePublicKey(spki);
    if (err) return bad("a publicKey is not an Ed25519 key");
    // The id is compared with the one ParsePublicKey gave, so the duplicate test below can compare
    // ids alone.
    if (key.keyId != *id) return bad("a keyid is not the SHA-256 of its key");
    for (const PublicKey& other : root.keys) {
      if (other.keyId == key.keyId) return bad("a key is listed twice");
    }
    root.keys.push_back(std::move(key));
  }
  return {std::move(root), {}};
}

// The trust file's roots, checked in form. Signatures are checked for the
// roots above `from` (all of them when null): each signed by one of its own
// keys and by a key of the root before it, which for the first of them is
// `from` itself. Roots at or below `from` are what `from` already is.
sys::Result<TrustFile> parseTrust(const sys::Bytes& bytes, const Root* from) {
  const auto bad = [](const std::string& what) {
    return sys::Result<TrustFile>{{}, sys::Error("release-keys.json: " + what)};
  };
  if (bytes.size() > kMaxSignedDocumentSize) return bad("too large");
  nlohmann::json j;
  if (!signed_json::Parse(bytes, &j) || !j.is_object()) return bad("not a JSON object");
  std::uint64_t format = 0;
  auto f = j.find("kavrelKeys");
  if (f == j.end() || !signed_json::Integer(*f, 1, 1, &format)) return bad("kavrelKeys is not 1");
  auto roots = j.find("roots");
  if (roots == j.end() || !roots->is_array() || roots->empty() || roots->size() > kMaxRoots) {
    return bad("roots is not 1 to 64 roots");
  }
  TrustFile trust;
  // With no starting root this is 0, and since rootFrom takes versions from 1 up, every root then
  // has its signatures checked.
  const std::uint64_t trusted = from ? from->version : 0;
  for (std::size_t i = 0; i < roots->size(); ++i) {
    auto [e, envErr] = signed_json::EnvelopeFrom((*roots)[i]);
    if (envErr) return {{}, rootError(i, envErr.message())};
    auto [root, rootErr] = rootFrom(e);
    if (rootErr) return {{}, rootError(i, rootErr.message())};
    // Keeps versions free of gaps and repeats, so the last root stored is always the predecessor
    // of this one.
    if (root.version != i + 1) return {{}, rootError(i, "version is not " + std::to_string(i + 1))};
    if (root.version > trusted) {
      if (!VerifyEnvelope(e, kRootPayloadType, root.keys)) {
        return {{}, rootError(i, "not signed by a key of its own")};
      }
      // The first root above the trusted one is checked against `from`, not against the file's own
      // copy of that version. With `from` at version 2 and a file of four roots, roots 1 and 2 are
      // checked in form only, root 3 needs a key of `from`, and root 4 a key of the file's root 3.
      // With `from` null, root 1 has no predecessor and needs only its own signature.
      const Root* before = root.version == trusted + 1 ? from : nullptr;
      if (!before && i > 0) before = &trust.roots.back();
      if (before && !VerifyEnvelope(e, kRootPayloadType, before->keys)) {
        return {{},
                rootError(i, before == from ? "not signed by a key of the trusted root " +
                                                  std::to_string(trusted)
                                            : "not signed by a key of root " + std::to_string(i))};
      }
    }
    // Moved only now, because the checks above still read the envelope. `before` is looked up
    // afresh on each pass, as push_back may relocate the stored roots.
    root.envelope = std::move(e);
    trust.roots.push_back(std::move(root));
  }
  return {std::move(trust), {}};
}

}  // namespace

sys::Result<TrustFile> ParseTrustFile(const sys::Bytes& bytes) {
  return parseTrust(bytes, nullptr);
}

sys::Result<Advanced> AdvanceTrust(const Root& current, const sys::Bytes& offeredTrustFile) {
  // Version 0 is what a default Root holds; no parsed root can have it.
  if (current.version == 0) return {{}, sys::Error("release-keys.json: no current root")};
  auto [offered, err] = parseTrust(offeredTrustFile, &current);
  if (err) return {{}, err};
  Advanced out{current, false};
  // A shorter or equal chain is no error: with `current` at 3 and an offer ending at 2, `current`
  // stays.
  if (offered.last().version <= current.version) return {std::move(out), {}};
  // Roots in between may be skipped here, since parseTrust has already verified each step up to
  // the last.
  out.current = offered.last();
  out.advanced = true;
  return {std::move(out), {}};
}

// The ordered JSON type keeps members in insertion order, so the same arguments give the same
// bytes, which matters because signatures cover bytes.
sys::Bytes RootPayload(std::uint64_t version, const std::vector<PublicKey>& keys) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PublicKey& k : keys) {
    list.push_back({{"keyid", k.keyId}, {"publicKey", encodeBase64(k.spki)}});
  }
  nlohmann::ordered_json j;
  j["kavrelRoot"] = 1;
  j["version"] = version;
  j["keys"] = std::move(list);
  const std::string text = j.dump();
  return sys::Bytes(text.begin(), text.end());
}

sys::Result<std::string> TrustFileText(const std::vector<std::string>& rootEnvelopes) {
  nlohmann::ordered_json roots = nlohmann::ordered_json::array();
  for (const std::string& e : rootEnvelopes) {
    // With exceptions turned off, malformed text yields a discarded value, tested next. Signatures
    // and root order are not checked here; ParseTrustFile does that on the result.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(e, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      return {{}, sys::Error("release-keys.json: a root is not JSON")};
    roots.push_back(std::move(j));
  }
  nlohmann::ordered_json t;
  t["kavrelKeys"] = 1;
  t["roots"] = std::move(roots);
  return {t.dump(), {}};
}

}  // namespace key
