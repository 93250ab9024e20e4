// The release key's private half never ships: these checks refuse, before
// anything is written, a run that would put it into a packaged app, an
// archive or a feed folder.
#pragma once

#include <string>

#include "sys/error.h"
#include "sys/file.h"

namespace seal {

// What a file must not hold of the private key: the Base64 body of its PEM
// text and its DER bytes. Secret; wiped on destruction.
class KeyNeedles {
 public:
  KeyNeedles() = default;
  KeyNeedles(const KeyNeedles&) = delete;
  KeyNeedles& operator=(const KeyNeedles&) = delete;
  KeyNeedles(KeyNeedles&&) = default;
  KeyNeedles& operator=(KeyNeedles&&) = default;
  ~KeyNeedles();

  // From the private key file's PEM text.
  static sys::Result<KeyNeedles> FromPem(const sys::Bytes& pem, const std::string& path);
  // Does the file at `path` hold either? Streamed, so an archive of any
  // size costs a fixed buffer.
  sys::Result<bool> FoundIn(const std::string& path) const;

 private:
  std::string body_;  // the PEM's Base64 body, one line
  sys::Bytes der_;
};

// `key` (given as --release-key) lies inside the folder `out`, by its real
// path: every file there may be served or shipped.
sys::Error refuseKeyInside(const std::string& verb, const std::string& key, const char* outFlag,
                           const std::string& out);

// `file` (given as `flag`) holds the private key.
sys::Error refuseKeyIn(const std::string& verb, const KeyNeedles& needles, const char* flag,
                       const std::string& file);

// A trust file (--keys) that is a private key or holds one: it is copied
// into installations and feed folders as it is.
sys::Error refusePrivateKeyAsTrustFile(const std::string& verb, const sys::Bytes& trustFile,
                                       const std::string& path);

}  // namespace seal
