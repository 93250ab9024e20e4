#include "key/release_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "key/checks.h"
#include "key/crypto.h"

namespace key {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// No passphrase is ever asked for: an encrypted key simply fails.
int noPassphrase(char*, int, int, void*) { return -1; }

// Every Ed25519 SubjectPublicKeyInfo is this DER prefix and the 32-byte key
// (RFC 8410): the key is taken and made with no DER decoder, whose lookups
// cost more than the signature check.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t kRawKeySize = 32;
static_assert(sizeof kSpkiPrefix + kRawKeySize == kEd25519SpkiSize);

bool isEd25519Spki(const sys::Bytes& spki) {
  return spki.size() == kEd25519SpkiSize &&
         std::equal(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), spki.begin());
}

Pkey publicPkey(const sys::Bytes& spki) {
  if (!isEd25519Spki(spki)) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr,
                                             spki.data() + sizeof kSpkiPrefix, kRawKeySize));
}

sys::Result<sys::Bytes> spkiOf(EVP_PKEY* pkey) {
  sys::Bytes out(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  out.resize(kEd25519SpkiSize);
  std::size_t n = kRawKeySize;
  if (EVP_PKEY_get_raw_public_key(pkey, out.data() + sizeof kSpkiPrefix, &n) != 1 ||
      n != kRawKeySize) {
    return {{}, crypto::opensslError("release key: public key")};
  }
  return {std::move(out), {}};
}

}  // namespace

bool IsKeyId(std::string_view text) {
  if (text.size() != kKeyIdSize) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

sys::Result<std::string> Sha256Hex(const std::uint8_t* data, std::size_t n) {
  Sha256 sha;
  if (sys::Error err = sha.Update(data, n)) return {{}, err};
  return sha.HexDigest();
}

sys::Result<PublicKey> ParsePublicKey(const sys::Bytes& spki) {
  crypto::Init();
  const sys::Error bad("release key: not an Ed25519 public key");
  // Only the one encoding: one key, one id.
  Pkey pkey = publicPkey(spki);
  if (!pkey) {
    crypto::opensslError("release key");
    return {{}, bad};
  }
  auto [id, idErr] = Sha256Hex(spki);
  if (idErr) return {{}, idErr};
  return {PublicKey{std::move(id), spki}, {}};
}

bool VerifySignature(const PublicKey& key, const sys::Bytes& message, const sys::Bytes& signature) {
  crypto::Init();
  if (signature.size() != kEd25519SignatureSize) return false;
  Pkey pkey = publicPkey(key.spki);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  const bool ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(),
                                          nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  if (!ok) crypto::opensslError("verify");  // empties the error queue
  return ok;
}

sys::Result<ReleaseKey> ReleaseKey::FromPkey(Pkey pkey) {
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
    return {{}, sys::Error("release key: not an Ed25519 private key")};
  }
  auto [spki, err] = spkiOf(pkey.get());
  if (err) return {{}, err};
  auto [pub, pubErr] = ParsePublicKey(spki);
  if (pubErr) return {{}, pubErr};
  ReleaseKey key;
  key.pkey_ = std::move(pkey);
  key.public_ = std::move(pub);
  return {std::move(key), {}};
}

sys::Result<ReleaseKey> LoadPrivateKey(const sys::Bytes& pem) {
  crypto::Init();
  const sys::Error bad("release key: not an Ed25519 private key in PKCS#8 PEM");
  if (pem.empty() || pem.size() > 64 * 1024) return {{}, bad};
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return {{}, crypto::opensslError("release key")};
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!pkey) {
    crypto::opensslError("release key");  // its reason is no business of the message
    return {{}, bad};
  }
  return ReleaseKey::FromPkey(std::move(pkey));
}

sys::Result<ReleaseKey> GenerateReleaseKey() {
  crypto::Init();
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return {{}, crypto::opensslError("release key: generate")};
  return ReleaseKey::FromPkey(std::move(pkey));
}

sys::Result<std::string> ReleaseKey::PrivateKeyPem() const {
  if (!pkey_) return {{}, sys::Error("release key: none loaded")};
  // Secure memory: the BIO's buffer is cleansed when it is freed.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return {{}, crypto::opensslError("release key: PEM")};
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || !data) return {{}, crypto::opensslError("release key: PEM")};
  return {std::string(data, static_cast<std::size_t>(n)), {}};
}

sys::Result<sys::Bytes> ReleaseKey::Sign(const sys::Bytes& message) const {
  if (!pkey_) return {{}, sys::Error("release key: none loaded")};
  MdCtx ctx(EVP_MD_CTX_new());
  sys::Bytes sig(kEd25519SignatureSize);
  std::size_t n = sig.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey_.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 ||
      n != kEd25519SignatureSize) {
    return {{}, crypto::opensslError("release key: sign")};
  }
  return {std::move(sig), {}};
}

}  // namespace key
