/*
 * Turns signed JSON envelopes into checked structures and back, and makes and verifies the Ed25519
 * signatures they carry. Incoming bytes pass a size limit, the strict JSON parse and the field
 * checks before an Envelope exists; this proves its form, not its origin, so VerifyEnvelope must
 * succeed before the payload is relied on. Signing and verifying both work on the output of
 * PreAuthEncoding rather than on the JSON text, so spacing and member order in the JSON do not
 * affect a signature. The functions keep no state between calls.
 */
#include "key/envelope.h"

#include <cmath>
#include <cstring>

#include "key/base64.h"
#include "key/signed_json.h"

namespace key {

namespace signed_json {

bool Parse(const std::uint8_t* data, std::size_t n, nlohmann::json* out) {
  // The JSON parser would silently skip a UTF-8 byte order mark, so it is refused here.
  if (n >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return false;
  // The parser takes a zero byte as the end of its input; without this test, whatever followed one
  // would go unnoticed.
  if (n > 0 && std::memchr(data, 0, n)) return false;
  *out = nlohmann::json::parse(data, data + n, nullptr, false);
  // With exceptions turned off, a syntax error shows up as a discarded value.
  return !out->is_discarded();
}

bool Integer(const nlohmann::json& j, std::uint64_t lo, std::uint64_t hi, std::uint64_t* out) {
  std::uint64_t v = 0;
  if (j.is_number_unsigned()) {
    v = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    const std::int64_t s = j.get<std::int64_t>();
    if (s < 0) return false;
    v = static_cast<std::uint64_t>(s);
  } else if (j.is_number_float()) {
    const double d = j.get<double>();
    // Written as a negated test so that NaN fails too. The range comes before the cast, which is
    // undefined for a double that does not fit. 1e3 passes as 1000, while 2.5 fails the floor
    // test.
    if (!(d >= 0 && d <= static_cast<double>(kMaxSafeInteger)) || std::floor(d) != d) return false;
    v = static_cast<std::uint64_t>(d);
  } else {
    return false;
  }
  if (v < lo || v > hi || v > kMaxSafeInteger) return false;
  *out = v;
  return true;
}

// The pointer refers into `o`, so it holds as long as that value lives unchanged. Null covers a
// non-object, an absent member and a member of another type alike.
const std::string* String(const nlohmann::json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool IsSha256Hex(std::string_view s) { return IsKeyId(s); }

namespace {

// Strict Base64 of the envelope: no line breaks either.
bool decodeStrict(const std::string& text, sys::Bytes* out) {
  // decodeBase64 skips CR and LF, so they have to be caught before it runs.
  if (text.find_first_of("\r\n") != std::string::npos) return false;
  return decodeBase64(text, out);
}

}  // namespace

sys::Result<Envelope> EnvelopeFrom(const nlohmann::json& j) {
  const auto bad = [](const char* what) {
    return sys::Result<Envelope>{{}, sys::Error(std::string("envelope: ") + what)};
  };
  if (!j.is_object()) return bad("not a JSON object");
  Envelope e;
  const std::string* type = String(j, "payloadType");
  if (!type) return bad("no payloadType string");
  e.payloadType = *type;
  const std::string* payload = String(j, "payload");
  if (!payload || !decodeStrict(*payload, &e.payload)) return bad("payload is not Base64");
  auto sigs = j.find("signatures");
  if (sigs == j.end() || !sigs->is_array()) return bad("no signatures array");
  if (sigs->empty() || sigs->size() > kMaxSignatures) return bad("not 1 to 8 signatures");
  for (const nlohmann::json& s : *sigs) {
    const std::string* keyId = String(s, "keyid");
    if (!keyId || !IsKeyId(*keyId)) return bad("a keyid is not 64 lowercase hex digits");
    const std::string* sig = String(s, "sig");
    EnvelopeSignature es;
    // 64 bytes make 21 whole quads and one padded quad, 88 characters. That length can also hold
    // 65 or 66 bytes, hence the second size test after decoding.
    if (!sig || sig->size() != 88 || !decodeStrict(*sig, &es.sig) ||
        es.sig.size() != kEd25519SignatureSize) {
      return bad("a sig is not Base64 of 64 bytes");
    }
    es.keyId = *keyId;
    e.signatures.push_back(std::move(es));
  }
  return {std::move(e), {}};
}

}  // namespace signed_json

// Type "a/b" with payload "hi" gives "DSSEv1 3 a/b 2 hi". The byte counts fix where each part
// ends, so no other pair of type and payload yields the same bytes.
sys::Bytes PreAuthEncoding(std::string_view payloadType, const sys::Bytes& payload) {
  const std::string head = "DSSEv1 " + std::to_string(payloadType.size()) + " " +
                           std::string(payloadType) + " " + std::to_string(payload.size()) + " ";
  sys::Bytes out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

sys::Result<Envelope> ParseEnvelope(const sys::Bytes& bytes, std::size_t maxSize) {
  if (bytes.size() > maxSize) return {{}, sys::Error("envelope: too large")};
  nlohmann::json j;
  if (!signed_json::Parse(bytes, &j)) return {{}, sys::Error("envelope: not JSON")};
  return signed_json::EnvelopeFrom(j);
}

bool VerifyEnvelope(const Envelope& envelope, std::string_view expectedType,
                    const std::vector<PublicKey>& trustedKeys, std::string* verifiedBy) {
  if (verifiedBy) verifiedBy->clear();
  if (envelope.payloadType != expectedType) return false;
  // Repeats the parser's limit because an Envelope can also be filled in directly by a caller.
  if (envelope.signatures.size() > kMaxSignatures) return false;
  const sys::Bytes pae = PreAuthEncoding(envelope.payloadType, envelope.payload);
  for (const EnvelopeSignature& s : envelope.signatures) {
    for (const PublicKey& k : trustedKeys) {
      // The key id merely picks candidates; the signature check decides. One good signature is
      // enough, and those from unknown keys or that fail are passed over.
      if (k.keyId != s.keyId) continue;
      if (VerifySignature(k, pae, s.sig)) {
        if (verifiedBy) *verifiedBy = k.keyId;
        return true;
      }
    }
  }
  return false;
}

bool VerifyEnvelope(const Envelope& envelope, std::string_view expectedType,
                    const std::vector<PublicKey>& trustedKeys) {
  return VerifyEnvelope(envelope, expectedType, trustedKeys, nullptr);
}

std::string EnvelopeText(const Envelope& envelope) {
  nlohmann::json sigs = nlohmann::json::array();
  for (const EnvelopeSignature& s : envelope.signatures) {
    sigs.push_back({{"keyid", s.keyId}, {"sig", encodeBase64(s.sig)}});
  }
  nlohmann::json e = {{"payloadType", envelope.payloadType},
                      {"payload", encodeBase64(envelope.payload)},
                      {"signatures", std::move(sigs)}};
  // Compact output on one line. Invalid UTF-8 in the type becomes replacement characters instead
  // of making dump throw.
  return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

sys::Result<std::string> SignEnvelope(const std::vector<const ReleaseKey*>& keys,
                                      std::string_view payloadType, const sys::Bytes& payload) {
  if (keys.empty() || keys.size() > kMaxSignatures) {
    return {{}, sys::Error("envelope: 1 to 8 signing keys")};
  }
  Envelope e{std::string(payloadType), payload, {}};
  const sys::Bytes pae = PreAuthEncoding(payloadType, payload);
  for (const ReleaseKey* k : keys) {
    // A missing key or a failed signing ends the whole call, so a partly signed envelope is never
    // returned.
    if (!k || !k->isLoaded()) return {{}, sys::Error("release key: none loaded")};
    auto [sig, err] = k->Sign(pae);
    if (err) return {{}, err};
    e.signatures.push_back({k->publicKey().keyId, std::move(sig)});
  }
  return {EnvelopeText(e), {}};
}

}  // namespace key
