// Signed documents: DSSE v1 envelopes over Ed25519 release keys
// (docs/release-signing.md). A reader decodes the payload, verifies its
// signature over the pre-authentication encoding, and only then reads the
// payload's JSON; nothing is ever re-serialised to be checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "key/release_key.h"
#include "sys/error.h"
#include "sys/file.h"

namespace key {

inline constexpr const char* kRootPayloadType = "application/vnd.kavrel.root+json";
inline constexpr const char* kReleasePayloadType = "application/vnd.kavrel.release+json";
inline constexpr const char* kFeedPayloadType = "application/vnd.kavrel.feed+json";

// A trust file or statement larger than this is refused unread.
inline constexpr std::size_t kMaxSignedDocumentSize = 64 * 1024;
inline constexpr std::size_t kMaxSignatures = 8;

struct EnvelopeSignature {
  std::string keyId;  // 64 lowercase hex digits
  sys::Bytes sig;     // 64 bytes
};

struct Envelope {
  std::string payloadType;
  sys::Bytes payload;                         // decoded, not yet verified nor read
  std::vector<EnvelopeSignature> signatures;  // 1 to kMaxSignatures
};

// "DSSEv1" SP LEN(type) SP type SP LEN(payload) SP payload.
sys::Bytes PreAuthEncoding(std::string_view payloadType, const sys::Bytes& payload);

// An envelope from its JSON bytes (at most `maxSize`): an object with a
// string payloadType, a strict Base64 payload and 1 to 8 signatures, each a
// 64-hex keyid and a strict Base64 sig of exactly 64 bytes. Other members
// are ignored. The error says what is wrong, never quoting the input.
sys::Result<Envelope> ParseEnvelope(const sys::Bytes& bytes,
                                    std::size_t maxSize = kMaxSignedDocumentSize);

// Does one signature whose key id is among `trustedKeys` verify over the
// envelope's type and payload? A type other than `expectedType` never does.
bool VerifyEnvelope(const Envelope& envelope, std::string_view expectedType,
                    const std::vector<PublicKey>& trustedKeys);
// The same, and the key that verified it (keyId empty when none did).
bool VerifyEnvelope(const Envelope& envelope, std::string_view expectedType,
                    const std::vector<PublicKey>& trustedKeys, std::string* verifiedBy);

// The JSON text of an envelope as parsed (a root taken from a trust file,
// to write it into another): its payload and signatures as they are.
std::string EnvelopeText(const Envelope& envelope);

// The envelope's JSON text for `payload` of `payloadType`, signed by each
// of `keys` (1 to 8) in order.
sys::Result<std::string> SignEnvelope(const std::vector<const ReleaseKey*>& keys,
                                      std::string_view payloadType, const sys::Bytes& payload);
inline sys::Result<std::string> SignEnvelope(const ReleaseKey& key, std::string_view payloadType,
                                             const sys::Bytes& payload) {
  return SignEnvelope(std::vector<const ReleaseKey*>{&key}, payloadType, payload);
}

}  // namespace key
