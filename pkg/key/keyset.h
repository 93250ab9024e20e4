// The key set: code key, auth key and an RSA-2048 pair, provisioned as a
// JSON file of key items enciphered under the gate key. Loading reads the
// file, its JSON and its Base64 and never fails loudly; the items are opened
// and the keys decoded only when a use asks for them, so a run that needs no
// key never starts OpenSSL. What is wrong is kept and reported by Usable().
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

  // Empty when the keys for `use` are present and valid; otherwise
  // "key set unusable: <reason>". The first call for a use opens what it
  // needs; later calls give the same answer.
  sys::Error Usable(KeyUse use) const;

  // The loaded values, opened on first use. Empty or null when the set is
  // not usable for them, so callers ask Usable() first. The first use is not
  // thread-safe.
  const sys::Bytes& codeKey() const;
  const sys::Bytes& authKey() const;
  const std::string& publicKeyPem() const;
  const std::string& privateKeyPem() const;
  EVP_PKEY* publicKey() const;
  // Null when the text holds no RSA private key. Decoded apart from the rest
  // (OpenSSL's key decoding is slow and only writers need it).
  EVP_PKEY* privateKey() const;

 private:
  friend KeySet ParseKeySet(std::string_view json, const std::string& origin);
  friend KeySet LoadKeySet(const std::string& path);
  friend KeySet LoadDefaultKeySet();

  // One stored key item: its Base64-decoded bytes, or why it is unusable
  // as read.
  struct Item {
    sys::Bytes stored;
    std::string problem;
  };

  void openItems() const;  // code key, auth key, public key
  void openPrivateItem() const;

  // As read from the file.
  std::string loadProblem_;  // the file, its JSON or the gate key: nothing opens
  sys::Bytes gate_;
  Item codeItem_, authItem_, privateItem_, publicItem_;

  // Opened on first use.
  mutable bool itemsOpened_ = false;
  mutable bool privateOpened_ = false;
  mutable bool privateDecoded_ = false;
  mutable std::string openProblem_;     // first problem with what opening needs
  mutable std::string privateProblem_;  // first problem with the private-key item
  mutable sys::Bytes codeKey_;
  mutable sys::Bytes authKey_;
  mutable std::string publicKeyPem_;
  mutable std::string privateKeyPem_;
  mutable Pkey publicKey_;
  mutable Pkey privateKey_;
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
