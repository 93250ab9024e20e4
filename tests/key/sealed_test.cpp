#include <gtest/gtest.h>

#include "key/key.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"
#include "sys/system_error.h"
#include "test_keys.h"

namespace {

using keytest::Keys;
using keytest::OtherKeys;
using keytest::PatternBytes;
using keytest::ToBytes;
using testing_support::ScratchDir;

constexpr std::int64_t kPid = 4242;

sys::Bytes Seal(const sys::Bytes& payload) {
  auto [file, err] = key::sealPayload(Keys(), payload);
  EXPECT_FALSE(err) << err.message();
  return file;
}

void Write(const std::string& path, const sys::Bytes& b) {
  testing_support::WriteFileBytes(
      path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

sys::Bytes Slice(const sys::Bytes& b, std::size_t from, std::size_t to) {
  return sys::Bytes(b.begin() + from, b.begin() + to);
}

// What each reader makes of one file: VerifyFile, the caller check and the
// archive check (with a target file that exists).
struct Readings {
  sys::Result<sys::Bytes> file;
  key::CheckAnswer process;
  key::CheckAnswer asar;
};

Readings ReadAll(const ScratchDir& dir, const sys::Bytes& sealed) {
  const std::string path = dir / "sealed";
  Write(path, sealed);
  if (!testing_support::FileExists(dir / "target")) Write(dir / "target", ToBytes("target"));
  return {key::VerifyFile(Keys(), path), key::VerifyProcess(Keys(), kPid, path),
          key::VerifyKavrelAsar(Keys(), path, dir / "target")};
}

TEST(Sealed, LayoutAndSizes) {
  ScratchDir dir;
  for (std::size_t n : {0, 1, 16, 17, 4096}) {
    SCOPED_TRACE(n);
    const sys::Bytes payload = PatternBytes(n);  // every byte value, not text
    const sys::Bytes file = Seal(payload);
    ASSERT_EQ(file.size(), 300 + n);

    // Bytes 12..267 sign the GCM plaintext of bytes 268.. under nonce 0..11.
    key::AuthOpened opened = key::authDecrypt(Keys().authKey(), file);
    ASSERT_FALSE(opened.err) << opened.err.message();
    EXPECT_EQ(opened.signature, Slice(file, 12, 268));
    ASSERT_EQ(opened.innerBlob.size(), 16 + n);
    EXPECT_FALSE(key::verifyPSS(Keys().publicKey(), opened.innerBlob, opened.signature));
    EXPECT_EQ(key::decodeAes(Keys().codeKey(), opened.innerBlob).value, payload);

    Write(dir / "f", file);
    auto [got, err] = key::VerifyFile(Keys(), dir / "f");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, payload);
  }
}

TEST(Sealed, EachSealIsFresh) {
  ScratchDir dir;
  const sys::Bytes payload = ToBytes("same payload");
  const sys::Bytes a = Seal(payload), b = Seal(payload);
  EXPECT_NE(Slice(a, 0, 12), Slice(b, 0, 12));      // nonce
  EXPECT_NE(Slice(a, 12, 268), Slice(b, 12, 268));  // signature (salt, IV)
  EXPECT_NE(Slice(key::authDecrypt(Keys().authKey(), a).innerBlob, 0, 16),
            Slice(key::authDecrypt(Keys().authKey(), b).innerBlob, 0, 16));  // IV
  for (const sys::Bytes* f : {&a, &b}) {
    Write(dir / "f", *f);
    EXPECT_EQ(key::VerifyFile(Keys(), dir / "f").value, payload);
  }
}

// Any single changed bit: VerifyFile stops at the outer layer; the checks
// go on and fail on the signature.
TEST(Sealed, EverySingleBitFlipIsRefused) {
  ScratchDir dir;
  const sys::Bytes good = Seal(ToBytes(std::to_string(kPid)));
  {
    Readings r = ReadAll(dir, good);
    ASSERT_FALSE(r.file.err);
    ASSERT_TRUE(r.process.yes);
  }
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    sys::Bytes bad = good;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Readings r = ReadAll(dir, bad);
    ASSERT_EQ(r.file.err.message(), key::kAuthFailure) << "bit " << bit;
    ASSERT_TRUE(r.file.value.empty());
    ASSERT_FALSE(r.process.yes);
    ASSERT_EQ(r.process.err.message(), key::kSignatureFailure) << "bit " << bit;
    ASSERT_EQ(r.asar.err.message(), key::kSignatureFailure) << "bit " << bit;
  }
}

TEST(Sealed, ShortFiles) {
  ScratchDir dir;
  const sys::Bytes good = Seal(ToBytes(std::to_string(kPid)));
  // Below nonce and signature field: no reader gets anywhere.
  for (std::size_t n : {0, 1, 12, 100, 267}) {
    Readings r = ReadAll(dir, Slice(good, 0, n));
    EXPECT_EQ(r.file.err.message(), key::kSealedFileTooShort) << n;
    EXPECT_EQ(r.process.err.message(), key::kSealedFileTooShort) << n;
    EXPECT_EQ(r.asar.err.message(), key::kSealedFileTooShort) << n;
  }
  // A sealed body shorter than its tag.
  for (std::size_t n = 268; n < 284; ++n) {
    Readings r = ReadAll(dir, Slice(good, 0, n));
    EXPECT_EQ(r.file.err.message(), key::kAuthFailure) << n;
    EXPECT_EQ(r.process.err.message(), key::kSignatureFailure) << n;
    EXPECT_EQ(r.asar.err.message(), key::kSignatureFailure) << n;
  }
}

// 284..299 bytes: intact outer layer and signature around an inner blob
// shorter than its IV, which no writer makes.
TEST(Sealed, InnerBlobShorterThanIv) {
  ScratchDir dir;
  for (std::size_t k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    const sys::Bytes inner = PatternBytes(k);
    auto [sig, serr] = key::signPSS(Keys().privateKey(), inner);
    ASSERT_FALSE(serr);
    auto [file, aerr] = key::authEncrypt(Keys().authKey(), inner, sig);
    ASSERT_FALSE(aerr);
    ASSERT_EQ(file.size(), 284 + k);
    Readings r = ReadAll(dir, file);
    EXPECT_EQ(r.file.err.message(), key::kInnerBlobTooShort);
    EXPECT_EQ(r.process.err.message(), key::kInnerBlobTooShort);
    EXPECT_FALSE(r.process.yes);
    // The integrity check reads it as an empty payload, which vouches for nothing.
    EXPECT_EQ(r.asar.err.message(), key::kVerifyAsarFail);

    // The same sizes with an outer layer that does not authenticate.
    sys::Bytes bad = file;
    bad.back() ^= 0x80;
    Readings rb = ReadAll(dir, bad);
    EXPECT_EQ(rb.file.err.message(), key::kAuthFailure);
    // The checks then verify the signature over an empty blob, which for
    // k = 0 is exactly what was signed.
    EXPECT_EQ(rb.process.err.message(), k == 0 ? key::kInnerBlobTooShort : key::kSignatureFailure);
  }
}

TEST(Sealed, LayersMadeWithOtherKeys) {
  ScratchDir dir;
  const sys::Bytes payload = ToBytes(std::to_string(kPid));
  const key::KeySet& o = OtherKeys();
  const key::KeySet& k = Keys();

  // Another code key: the outer layers hold, the payload comes out wrong.
  Readings code =
      ReadAll(dir, keytest::SealWith(o.codeKey(), k.privateKey(), k.authKey(), payload));
  EXPECT_FALSE(code.file.err);
  EXPECT_EQ(code.file.value.size(), payload.size());
  EXPECT_NE(code.file.value, payload);
  EXPECT_FALSE(code.process.yes);
  EXPECT_FALSE(code.process.err) << code.process.err.message();
  EXPECT_EQ(code.asar.err.message(), key::kVerifyAsarFail);

  // Another private key.
  Readings sig = ReadAll(dir, keytest::SealWith(k.codeKey(), o.privateKey(), k.authKey(), payload));
  EXPECT_EQ(sig.file.err.message(), key::kSignatureFailure);
  EXPECT_EQ(sig.process.err.message(), key::kSignatureFailure);
  EXPECT_EQ(sig.asar.err.message(), key::kSignatureFailure);

  // Another auth key.
  Readings auth =
      ReadAll(dir, keytest::SealWith(k.codeKey(), k.privateKey(), o.authKey(), payload));
  EXPECT_EQ(auth.file.err.message(), key::kAuthFailure);
  EXPECT_EQ(auth.process.err.message(), key::kSignatureFailure);
  EXPECT_EQ(auth.asar.err.message(), key::kSignatureFailure);
}

TEST(Sealed, MissingFile) {
  ScratchDir dir;
  const std::string path = dir / "absent";
  auto [payload, err] = key::VerifyFile(Keys(), path);
  ASSERT_TRUE(err);
  EXPECT_TRUE(sys::IsNotExist(err)) << err.message();
  EXPECT_EQ(err.message().rfind("open " + path + ": ", 0), 0u) << err.message();
  EXPECT_TRUE(payload.empty());
}

TEST(Sealed, ProtectedFileMustBeARegularFile) {
  ScratchDir dir;
  testing_support::HangGuard guard(30);
  testing_support::IdlePipe pipe(dir.path(), "secret");
  for (const std::string& path : {pipe.path(), testing_support::NullDevice()}) {
    auto [payload, err] = key::VerifyFile(Keys(), path);
    EXPECT_EQ(err.message(), "open " + path + ": not a regular file");
  }
}

// Opened in the buffer that was read: a large payload still comes out whole
// and exact (the layers are undone in place, the inner blob moved forward).
TEST(Sealed, LargePayloadOpensInPlace) {
  ScratchDir dir;
  const sys::Bytes payload = PatternBytes(3 * 1024 * 1024 + 5);
  Write(dir / "big", Seal(payload));
  auto [back, err] = key::VerifyFile(Keys(), dir / "big");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(back == payload);
}

TEST(Pss, SignatureLengthAndVerification) {
  const sys::Bytes msg = ToBytes("message");
  auto [sig, err] = key::signPSS(Keys().privateKey(), msg);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_FALSE(key::verifyPSS(Keys().publicKey(), msg, sig));

  sys::Bytes zeroLeft = sig;
  zeroLeft.insert(zeroLeft.begin(), 0);  // same number, wrong width
  sys::Bytes other = ToBytes("messagE");
  struct Case {
    const char* name;
    EVP_PKEY* key;
    sys::Bytes message;
    sys::Bytes signature;
  } cases[] = {
      {"empty signature", Keys().publicKey(), msg, {}},
      {"255 bytes", Keys().publicKey(), msg, Slice(sig, 1, 256)},
      {"257 bytes", Keys().publicKey(), msg, zeroLeft},
      {"other message", Keys().publicKey(), other, sig},
      {"other key", OtherKeys().publicKey(), msg, sig},
      {"all zero", Keys().publicKey(), msg, sys::Bytes(256, 0)},
      {"all ones", Keys().publicKey(), msg, sys::Bytes(256, 0xff)},
      {"no key", nullptr, msg, sig},
  };
  for (const Case& c : cases) {
    sys::Error e = key::verifyPSS(c.key, c.message, c.signature);
    EXPECT_EQ(e.message(), key::kSignatureFailure) << c.name;
  }
}

}  // namespace
