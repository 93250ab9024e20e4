/*
 * Checks files against sealed manifests, and process ids against sealed launch tokens. Both kinds
 * of sealed file take the same path: a size-limited read, the outer layer opened, the signature
 * verified, and only then the inner blob deciphered. A manifest's payload is then compared with a
 * fresh SHA-256 of the target file, a token's with the decimal process id. Writing a token runs
 * the other way, sealing the id in memory before the token file is touched.
 */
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

// A manifest or token read whole and opened up to its signature. The outer
// layer's failure is not returned: the signature is then checked over an
// empty blob and fails, so any damage reads as the signature failure. A file
// longer than any sealing of a `maxPayload`-byte payload can never verify:
// it gets the signature failure unread, so it costs no memory.
struct Verified {
  // Still enciphered, and filled only when the signature verified; otherwise err is set and this
  // stays empty.
  sys::Bytes innerBlob;
  sys::Error err;
};

Verified verifyBytes(const KeySet& keys, sys::Bytes file) {
  if (file.size() < kSealedHeaderSize) return {{}, sys::Error(kSealedFileTooShort)};
  AuthOpened opened = authDecrypt(keys.authKey(), std::move(file));
  if (auto verr = verifyPSS(keys.publicKey(), opened.innerBlob, opened.signature)) {
    return {{}, verr};
  }
  return {std::move(opened.innerBlob), {}};
}

// maxPayload is the longest payload the caller can accept, 64 hex characters for a manifest or 20
// digits for a token. It sets the read limit.
Verified readVerified(const KeySet& keys, const std::string& path, std::size_t maxPayload) {
  auto [file, tooLarge, err] = sys::ReadSmallFile(path, kSealedOverhead + maxPayload);
  if (err) return {{}, err};
  if (tooLarge) return {{}, sys::Error(kSignatureFailure)};
  return verifyBytes(keys, std::move(file));
}

std::string payloadOf(const KeySet& keys, sys::Bytes innerBlob) {
  // A blob that does not open vouches for nothing: the empty payload.
  auto [payload, derr] = decodeAes(keys.codeKey(), std::move(innerBlob));
  if (derr) return {};
  return std::string(payload.begin(), payload.end());
}

CheckAnswer checkTarget(const KeySet& keys, const std::string& manifestPath,
                        const std::string& target, const char* mismatch) {
  Verified v = readVerified(keys, manifestPath, kDigestHexSize);
  if (v.err) return {false, v.err};
  // If the inner blob does not open, the payload is empty and the target is still hashed, so a
  // failure to read the target is reported ahead of the mismatch.
  std::string payload = payloadOf(keys, std::move(v.innerBlob));
  auto [digest, err] = manifestPayload(target);
  if (err) return {false, err};
  if (!vouchesFor(payload, digest)) return {false, sys::Error(mismatch)};
  return {true, {}};
}

}  // namespace

// A constructor has no return value, so a setup failure is kept in initErr_, and Update and
// HexDigest return it before they use the context.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), crypto::sha256(), nullptr) != 1) {
    initErr_ = crypto::opensslError("SHA-256");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

sys::Error Sha256::Update(const void* data, std::size_t n) {
  if (initErr_) return initErr_;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) != 1) {
    return crypto::opensslError("SHA-256");
  }
  return {};
}

// Finalises the context, which is not set up again, so call it once, after the last Update. Each
// of the 32 digest bytes becomes two characters, high half first: 0xAF gives "af".
sys::Result<std::string> Sha256::HexDigest() {
  if (initErr_) return {{}, initErr_};
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1 || len != sizeof md) {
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

// Reads in chunks of 256 KiB, so memory use does not grow with the file. A read of zero bytes
// marks the end, and an empty file gets the SHA-256 of no data.
sys::Result<std::string> manifestPayload(const std::string& path) {
  auto [f, err] = sys::File::OpenRegular(path);
  if (err) return {{}, err};
  Sha256 sha;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kStreamChunk]);
  for (;;) {
    auto [n, rerr] = f.Read(buf.get(), kStreamChunk);
    if (rerr) return {{}, rerr};
    if (n == 0) break;
    if (auto herr = sha.Update(buf.get(), n)) return {{}, herr};
  }
  f.Close();  // a read-only file; a close failure changes nothing
  return sha.HexDigest();
}

std::size_t maxManifestSize() { return kSealedOverhead + kDigestHexSize; }

sys::Result<std::string> openManifest(const KeySet& keys, sys::Bytes sealed) {
  // The same limit that readVerified applies to manifests on disk, applied here to bytes the
  // caller has already read.
  if (sealed.size() > maxManifestSize()) return {{}, sys::Error(kSignatureFailure)};
  Verified v = verifyBytes(keys, std::move(sealed));
  if (v.err) return {{}, v.err};
  return {payloadOf(keys, std::move(v.innerBlob)), {}};
}

// Both sizes are tested first because CRYPTO_memcmp reads exactly 64 bytes from each side.
bool vouchesFor(const std::string& payload, const std::string& digest) {
  return payload.size() == kDigestHexSize && digest.size() == kDigestHexSize &&
         CRYPTO_memcmp(payload.data(), digest.data(), kDigestHexSize) == 0;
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

namespace {

// Shared by both AuthProcess overloads, so a token has the same form whichever way it is written.
sys::Result<sys::Bytes> sealToken(const KeySet& keys, std::int64_t pid) {
  auto [text, perr] = tokenPayload(pid);
  if (perr) return {{}, perr};
  return sealPayload(keys, sys::Bytes(text.begin(), text.end()));
}

}  // namespace

sys::Error AuthProcess(const KeySet& keys, std::int64_t pid, const std::string& tokenPath) {
  auto [sealed, serr] = sealToken(keys, pid);
  if (serr) return serr;
  // Owner-only, and never through a link planted in a shared folder.
  auto [f, ferr] = sys::File::CreateTruncate(tokenPath, sys::File::Access::kOwnerOnly);
  if (ferr) return ferr;
  sys::Error werr = f.WriteAll(sealed.data(), sealed.size());
  // Closed before either result is looked at, so a failed write still closes the file. The write
  // error is returned first, since it came first.
  sys::Error cerr = f.Close();
  if (werr) return werr;
  return cerr;
}

sys::Error AuthProcess(const KeySet& keys, std::int64_t pid, sys::File& tokenFile) {
  auto [sealed, err] = sealToken(keys, pid);
  if (!err) {
    // The links are counted before the write, because a second name would expose the token as soon
    // as its bytes were in the file.
    auto [links, lerr] = tokenFile.LinkCount();
    err = lerr;
    if (!err && links > 1)
      err = sys::Error("open " + tokenFile.path() + ": has more than one link");
  }
  if (!err) err = tokenFile.WriteAll(sealed.data(), sealed.size());
  // Reached after a failed seal, link count or write as well. The close error is returned only
  // when nothing failed earlier.
  sys::Error cerr = tokenFile.Close();
  return err ? err : cerr;
}

CheckAnswer VerifyProcess(const KeySet& keys, std::int64_t pid, const std::string& tokenPath) {
  Verified v = readVerified(keys, tokenPath, kMaxPidDigits);
  if (v.err) return {false, v.err};
  // Unlike payloadOf, a blob that does not open is returned here as an error, so it stays distinct
  // from a plain no.
  auto [payload, derr] = decodeAes(keys.codeKey(), std::move(v.innerBlob));
  if (derr) return {false, derr};
  // Tested after the token has been verified, so a damaged token gives its own error even for a
  // negative id.
  if (pid < 0) return {false, {}};
  std::string want = std::to_string(pid);
  // The size test keeps std::equal inside the payload and rules out prefixes: a token for 123 does
  // not match process 12.
  bool match =
      payload.size() == want.size() && std::equal(payload.begin(), payload.end(), want.begin());
  return {match, {}};
}

}  // namespace key
