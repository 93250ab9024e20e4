#include "key/wipe.h"

#include <openssl/crypto.h>

namespace key {

// Growing to the capacity never reallocates, and makes the spare room part
// of the value, so it may be written.
void Wipe(sys::Bytes& b) {
  b.resize(b.capacity());
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

void Wipe(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace key
