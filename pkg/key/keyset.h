// The key set: code key, auth key and an RSA-2048 pair, provisioned as a
// JSON file of key items enciphered under the gate key. Loading never fails
// loudly; what is wrong is kept and reported by Usable().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/file.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace key {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// File name of the key set, looked for beside the executable.
inline constexpr const char* kKeySetFileName = "kavrel-client.keyset.json";
// Names of the stored values in the key set file.
inline constexpr const char* kLifeGateKeyName = "lifeGateKey";
inline constexpr const char* kCodeKeyByteName = "codeKeyByte";
inline constexpr const char* kAuthKeyByteName = "authKeyByte";
inline constexpr const char* kPrivateKeyPemByteName = "privateKeyPemByte";
inline constexpr const char* kPublicKeyPemByteName = "publicKeyPemByte";

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr int kRsaBits = 2048;

// Which keys an operation needs.
enum class KeyUse {
  kOpen,  // code key, auth key, public key: opening sealed files
  kAll,   // also the private key, and the two RSA keys must be one pair
};

class KeySet {
 public:
  KeySet() = default;
  ~KeySet();  // wipes the secrets
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;

  sys::Bytes codeKey;
  sys::Bytes authKey;
  std::string privateKeyPem;
  std::string publicKeyPem;
  Pkey publicKey;

  // Empty when the keys for `use` are present and valid; otherwise
  // "key set unusable: <reason>".
  sys::Error Usable(KeyUse use) const;

  // The private key, parsed on first use (OpenSSL's key decoding is slow and
  // only writers need it). Null when the text holds no RSA private key.
  EVP_PKEY* privateKey() const;

 private:
  friend KeySet ParseKeySet(std::string_view json, const std::string& origin);
  friend KeySet LoadKeySet(const std::string& path);
  friend KeySet LoadDefaultKeySet();

  std::string openProblem_;     // first problem with what opening needs
  std::string privateProblem_;  // first problem with the private-key item
  mutable Pkey privateKey_;
  mutable bool privateTried_ = false;
};

// Loads the key set from the JSON file at `path`.
KeySet LoadKeySet(const std::string& path);
// Loads kavrel-client.keyset.json from the executable's own folder.
KeySet LoadDefaultKeySet();
// Loads the key set from JSON text; `origin` names it in problems.
KeySet ParseKeySet(std::string_view json, const std::string& origin);

// The key in the first well-formed PEM block of the text, whatever the
// block's label and headers; text around the block is ignored. Null when the
// content is not a PKIX SubjectPublicKeyInfo of an RSA key.
Pkey publicPemToKey(std::string_view pubPem);
// The same for a PKCS #1 RSAPrivateKey.
Pkey privatePemToKey(std::string_view priPem);

}  // namespace key
