#include "key/checks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "key/aes.h"
#include "key/crypto.h"
#include "key/sealed.h"
#include "sys/path.h"

namespace key {

namespace {

constexpr std::size_t kDigestHexSize = 64;
// The longest decimal process id: 2^64 - 1.
constexpr std::size_t kMaxPidDigits = 20;
constexpr std::size_t kStreamChunk = 256 * 1024;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A manifest or token read whole and opened up to its signature. The outer
// layer's failure is not returned: the signature is then checked over an
// empty blob and fails, so any damage reads as the signature failure. A file
// longer than any sealing of a `maxPayload`-byte payload can never verify:
// it gets the signature failure unread, so it costs no memory.
struct Verified {
  sys::Bytes innerBlob;
  sys::Error err;
};

Verified readVerified(const KeySet& keys, const std::string& path, std::size_t maxPayload) {
  auto [file, tooLarge, err] = sys::ReadSmallFile(path, kSealedOverhead + maxPayload);
  if (err) return {{}, err};
  if (tooLarge) return {{}, sys::Error(kSignatureFailure)};
  if (file.size() < kSealedHeaderSize) return {{}, sys::Error(kSealedFileTooShort)};
  AuthOpened opened = authDecrypt(keys.authKey(), std::move(file));
  if (auto verr = verifyPSS(keys.publicKey(), opened.innerBlob, opened.signature)) {
    return {{}, verr};
  }
  return {std::move(opened.innerBlob), {}};
}

CheckAnswer checkTarget(const KeySet& keys, const std::string& manifestPath,
                        const std::string& target, const char* mismatch) {
  Verified v = readVerified(keys, manifestPath, kDigestHexSize);
  if (v.err) return {false, v.err};
  // A blob that does not open vouches for nothing: the empty payload.
  auto [payload, derr] = decodeAes(keys.codeKey(), std::move(v.innerBlob));
  if (derr) payload.clear();
  auto [digest, err] = manifestPayload(target);
  if (err) return {false, err};
  bool match = payload.size() == kDigestHexSize &&
               CRYPTO_memcmp(payload.data(), digest.data(), kDigestHexSize) == 0;
  if (!match) return {false, sys::Error(mismatch)};
  return {true, {}};
}

}  // namespace

sys::Result<std::string> manifestPayload(const std::string& path) {
  auto [f, err] = sys::File::OpenRegular(path);
  if (err) return {{}, err};
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), crypto::sha256(), nullptr) != 1) {
    return {{}, crypto::opensslError("SHA-256")};
  }
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kStreamChunk]);
  for (;;) {
    auto [n, rerr] = f.Read(buf.get(), kStreamChunk);
    if (rerr) return {{}, rerr};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), n) != 1)
      return {{}, crypto::opensslError("SHA-256")};
  }
  f.Close();  // a read-only file; a close failure changes nothing
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != sizeof md) {
    return {{}, crypto::opensslError("SHA-256")};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kDigestHexSize);
  for (unsigned char b : md) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return {std::move(hex), {}};
}

sys::Result<std::string> tokenPayload(std::int64_t pid) {
  if (pid < 0) return {{}, sys::Error("invalid process id " + std::to_string(pid))};
  return {std::to_string(pid), {}};
}

CheckAnswer VerifyKavrelAsar(const KeySet& keys, const std::string& manifestPath,
                             const std::string& asarPath) {
  return checkTarget(keys, manifestPath, asarPath, kVerifyAsarFail);
}

CheckAnswer verifyKavrelBin(const KeySet& keys, const std::string& manifestPath,
                            const std::string& binPath) {
  return checkTarget(keys, manifestPath, binPath, kVerifyBinFail);
}

CheckAnswer VerifyKavrel(const KeySet& keys, const std::string& keyDir, const std::string& asar,
                         const std::string& bin) {
  CheckAnswer a = VerifyKavrelAsar(keys, sys::JoinPath({keyDir, kAsarManifestName}), asar);
  if (a.err) return a;
  return verifyKavrelBin(keys, sys::JoinPath({keyDir, kBinManifestName}), bin);
}

sys::Error AuthProcess(const KeySet& keys, std::int64_t pid, const std::string& tokenPath) {
  auto [text, perr] = tokenPayload(pid);
  if (perr) return perr;
  auto [sealed, serr] = sealPayload(keys, sys::Bytes(text.begin(), text.end()));
  if (serr) return serr;
  // Owner-only, and never through a link planted in a shared folder.
  auto [f, ferr] = sys::File::CreateTruncate(tokenPath, sys::File::Access::kOwnerOnly);
  if (ferr) return ferr;
  sys::Error werr = f.WriteAll(sealed.data(), sealed.size());
  sys::Error cerr = f.Close();
  if (werr) return werr;
  return cerr;
}

CheckAnswer VerifyProcess(const KeySet& keys, std::int64_t pid, const std::string& tokenPath) {
  Verified v = readVerified(keys, tokenPath, kMaxPidDigits);
  if (v.err) return {false, v.err};
  auto [payload, derr] = decodeAes(keys.codeKey(), std::move(v.innerBlob));
  if (derr) return {false, derr};
  if (pid < 0) return {false, {}};
  std::string want = std::to_string(pid);
  bool match =
      payload.size() == want.size() && std::equal(payload.begin(), payload.end(), want.begin());
  return {match, {}};
}

}  // namespace key
