// Base64 and PEM decoding on any text: what decodes re-encodes to the same
// bytes. Base64 text decodes to bytes whose encoding is the text (line
// breaks aside); a PEM text that yields a key yields the same key again
// from the key's own PEM form.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "key/base64.h"
#include "key/keyset.h"

namespace {

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string publicDer(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  if (n <= 0) fuzz::PropertyFailed("a decoded key has no DER form");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string pemText(const std::string& label, const std::string& der) {
  std::string body =
      key::encodeBase64(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
  std::string out = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  sys::Bytes decoded;
  if (key::decodeBase64(text, &decoded)) {
    if (key::encodeBase64(decoded) != withoutLineBreaks(text)) {
      fuzz::PropertyFailed("Base64 text that does not re-encode to itself");
    }
  }

  if (key::Pkey pub = key::publicPemToKey(text)) {
    std::string der = publicDer(pub.get());
    key::Pkey again = key::publicPemToKey(pemText("PUBLIC KEY", der));
    if (!again || publicDer(again.get()) != der) {
      fuzz::PropertyFailed("a public key that does not decode from its own PEM form");
    }
  }
  if (key::Pkey pri = key::privatePemToKey(text)) {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(pri.get(), &der);
    if (n <= 0) fuzz::PropertyFailed("a decoded private key has no DER form");
    std::string derText(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    key::Pkey again = key::privatePemToKey(pemText("RSA PRIVATE KEY", derText));
    if (!again || EVP_PKEY_eq(again.get(), pri.get()) != 1) {
      fuzz::PropertyFailed("a private key that does not decode from its own PEM form");
    }
  }
  return 0;
}
