// The release key: an Ed25519 pair whose private half stays with the
// publisher (docs/release-signing.md). Public keys travel as the DER of
// their SubjectPublicKeyInfo; a key id is the SHA-256 of that DER.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "key/keyset.h"
#include "sys/error.h"
#include "sys/file.h"

namespace key {

inline constexpr std::size_t kEd25519SpkiSize = 44;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kKeyIdSize = 64;  // lowercase hex digits

struct PublicKey {
  std::string keyId;  // SHA-256 of spki, 64 lowercase hex digits
  sys::Bytes spki;    // SubjectPublicKeyInfo DER, 44 bytes
};

// 64 lowercase hex digits and nothing else.
bool IsKeyId(std::string_view text);
// The SHA-256 of `bytes` as 64 lowercase hex digits.
sys::Result<std::string> Sha256Hex(const std::uint8_t* data, std::size_t n);
inline sys::Result<std::string> Sha256Hex(const sys::Bytes& b) {
  return Sha256Hex(b.data(), b.size());
}

// An Ed25519 public key from its SPKI DER, which must be exactly the
// canonical 44 bytes; its key id computed.
sys::Result<PublicKey> ParsePublicKey(const sys::Bytes& spki);

// Does `signature` (64 bytes) verify over `message` under `key`?
bool VerifySignature(const PublicKey& key, const sys::Bytes& message, const sys::Bytes& signature);

// A private release key, held by OpenSSL; never printed or copied out but
// as PKCS#8 PEM on request.
class ReleaseKey {
 public:
  ReleaseKey() = default;
  bool isLoaded() const { return pkey_ != nullptr; }
  const PublicKey& publicKey() const { return public_; }
  // The PKCS#8 PEM text ("-----BEGIN PRIVATE KEY-----"). A secret: the
  // caller wipes it (key::Wipe) once written.
  sys::Result<std::string> PrivateKeyPem() const;
  // The 64-byte Ed25519 signature over `message`.
  sys::Result<sys::Bytes> Sign(const sys::Bytes& message) const;

 private:
  friend sys::Result<ReleaseKey> LoadPrivateKey(const sys::Bytes& pem);
  friend sys::Result<ReleaseKey> GenerateReleaseKey();
  static sys::Result<ReleaseKey> FromPkey(Pkey pkey);
  Pkey pkey_;
  PublicKey public_;
};

// An Ed25519 private key from PEM (PKCS#8; an encrypted key is refused,
// nothing asks for a passphrase). Failures never quote the key.
sys::Result<ReleaseKey> LoadPrivateKey(const sys::Bytes& pem);
// A fresh Ed25519 pair from the system's random source.
sys::Result<ReleaseKey> GenerateReleaseKey();

}  // namespace key
