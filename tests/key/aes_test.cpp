/*
 * Checks AES in CFB mode and base64 from the key library against fixed vectors, round trips and
 * refused input. Sealed values travel as one blob, a 16-byte IV followed by ciphertext as long as
 * the plaintext, and the AES cases build or slice blobs by that layout. The known-answer cases
 * decode published ciphertext, which anchors the decoder; the round trips then hold the encoder to
 * it. Each case makes its own data from the small helpers, so the order of the tests does not
 * matter.
 */
#include <gtest/gtest.h>

#include "key/aes.h"
#include "key/base64.h"
#include "test_keys.h"

namespace {

using keytest::PatternBytes;

// Takes two digits per step, so an odd last digit would be dropped silently: "abc" gives the
// single byte 0xab. A pair that does not start with a hex digit makes std::stoi throw.
sys::Bytes Hex(std::string_view hex) {
  sys::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

sys::Bytes Concat(const sys::Bytes& a, const sys::Bytes& b) {
  sys::Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Repeated calls must return the same bytes, because tests encode with one call's result and
// decode with another's.
sys::Bytes Key32() { return PatternBytes(32); }

// NIST SP 800-38A, F.3.13 and F.3.17: CFB128 with AES-128 and AES-256.
TEST(AesCfb, KnownAnswers) {
  const sys::Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const sys::Bytes plain =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const sys::Bytes key = Hex(c.key), cipher = Hex(c.cipher);
    // The IV goes in front because decodeAes reads it from the blob. The key's length picks the
    // cipher: 32 hex digits are 16 bytes for AES-128, 64 are 32 bytes for AES-256.
    auto [value, err] = key::decodeAes(key, Concat(iv, cipher));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(value, plain);
    // A final partial segment uses the leading keystream bytes: no padding.
    sys::Bytes part(cipher.begin(), cipher.begin() + 21);
    // The 21 bytes are one whole 16-byte block and 5 bytes of the next.
    auto [partial, perr] = key::decodeAes(key, Concat(iv, part));
    ASSERT_FALSE(perr);
    EXPECT_EQ(partial, sys::Bytes(plain.begin(), plain.begin() + 21));
  }
}

TEST(AesCfb, RoundTripKeepsLengths) {
  for (std::size_t n : {0, 1, 15, 16, 17, 4096}) {
    SCOPED_TRACE(n);
    const sys::Bytes value = PatternBytes(n);
    auto [blob, err] = key::encodeAes(Key32(), value);
    ASSERT_FALSE(err) << err.message();
    // An empty value still yields a blob of 16 bytes, the IV alone.
    EXPECT_EQ(blob.size(), 16 + n);
    // Shorter values are left out because ciphertext can equal them by chance: one byte does so
    // about once in 256 runs, and zero bytes always do.
    if (n >= 16) {
      EXPECT_NE(sys::Bytes(blob.begin() + 16, blob.end()), value);
    }
    auto [back, derr] = key::decodeAes(Key32(), blob);
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(back, value);
  }
}

// Reusing an IV under one key in CFB would show that two values begin alike, so encoding the same
// value twice must give different blobs that both decode.
TEST(AesCfb, FreshIvEachTime) {
  const sys::Bytes value = PatternBytes(40);
  auto a = key::encodeAes(Key32(), value);
  auto b = key::encodeAes(Key32(), value);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_NE(sys::Bytes(a.value.begin(), a.value.begin() + 16),
            sys::Bytes(b.value.begin(), b.value.begin() + 16));
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(key::decodeAes(Key32(), a.value).value, value);
  EXPECT_EQ(key::decodeAes(Key32(), b.value).value, value);
}

// CFB carries no authentication tag, so one flipped key bit goes unnoticed by the decoder. A
// caller cannot take a missing error as proof that the key or the data was right.
TEST(AesCfb, WrongKeyGivesWrongBytesWithoutError) {
  const sys::Bytes value = PatternBytes(33);
  auto [blob, err] = key::encodeAes(Key32(), value);
  ASSERT_FALSE(err);
  sys::Bytes other = Key32();
  other[0] ^= 1;
  auto [back, derr] = key::decodeAes(other, blob);
  EXPECT_FALSE(derr);
  EXPECT_EQ(back.size(), value.size());
  EXPECT_NE(back, value);
}

TEST(AesCfb, BlobShorterThanIvIsRefused) {
  for (std::size_t n : {0, 1, 15}) {
    auto [value, err] = key::decodeAes(Key32(), sys::Bytes(n, 0xAB));
    ASSERT_TRUE(err) << n;
    EXPECT_EQ(err.message(), key::kInnerBlobTooShort);
    EXPECT_TRUE(value.empty());
  }
  // Sixteen bytes is the boundary: a complete IV with nothing after it decodes to an empty value,
  // not an error.
  auto [empty, err] = key::decodeAes(Key32(), sys::Bytes(16, 0xAB));
  EXPECT_FALSE(err);
  EXPECT_TRUE(empty.empty());
}

TEST(AesCfb, KeySizes) {
  for (std::size_t n : {0, 1, 15, 17, 31, 33, 64}) {
    SCOPED_TRACE(n);
    auto enc = key::encodeAes(PatternBytes(n), PatternBytes(5));
    ASSERT_TRUE(enc.err);
    EXPECT_EQ(enc.err.message(), "crypto/aes: invalid key size " + std::to_string(n));
    EXPECT_TRUE(enc.value.empty());
    // Twenty bytes hold an IV and 4 more, so the blob is long enough and the key size is what gets
    // refused.
    auto dec = key::decodeAes(PatternBytes(n), PatternBytes(20));
    ASSERT_TRUE(dec.err);
    EXPECT_EQ(dec.err.message(), enc.err.message());
  }
  for (std::size_t n : {16, 24, 32}) {
    auto [blob, err] = key::encodeAes(PatternBytes(n), PatternBytes(5));
    ASSERT_FALSE(err) << n;
    EXPECT_EQ(key::decodeAes(PatternBytes(n), blob).value, PatternBytes(5));
  }
}

TEST(Base64, Decoding) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\r\nYmFy\n", true, "foobar"},  // line breaks are skipped
      {"Zm9", false, ""},                  // not whole quads
      {"Zm9vY", false, ""},
      {"Zg", false, ""},        // padding required
      {"Zg==Zg==", false, ""},  // data after padding
      {"Z===", false, ""},
      {"Zm=v", false, ""},
      {"Zm9v YmFy", false, ""},  // spaces are not skipped
      {"Zm9-", false, ""},       // URL alphabet is not standard
      {"Zm9_", false, ""},
      {"Zh==", false, ""},  // leftover bits must be zero
      {"Zm9=", false, ""},
  };
  for (const Case& c : cases) {
    sys::Bytes out;
    EXPECT_EQ(key::decodeBase64(c.text, &out), c.ok) << c.text;
    // The output is compared just for accepted text; what a refused decode leaves in it is not
    // pinned here.
    if (c.ok) {
      EXPECT_EQ(keytest::ToString(out), c.want) << c.text;
    }
  }
}

TEST(Base64, EncodingRoundTrips) {
  // Lengths 0 to 69 cover each remainder modulo 3, and so each amount of padding.
  for (std::size_t n = 0; n < 70; ++n) {
    const sys::Bytes b = PatternBytes(n);
    std::string text = key::encodeBase64(b);
    // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 = 2 groups, 8
    // characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    sys::Bytes back;
    ASSERT_TRUE(key::decodeBase64(text, &back)) << text;
    EXPECT_EQ(back, b);
  }
  EXPECT_EQ(key::encodeBase64(keytest::ToBytes("foob")), "Zm9vYg==");
}

}  // namespace
