// kavrel-seal's side of release signing (docs/release-signing.md): the
// release key and its trust file, the statements and the signed feed. The
// formats and their cryptography are the key module's; this file decides
// what the publisher's verbs sign and refuses what must never ship.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "key/trust.h"
#include "key_guard.h"
#include "sys/error.h"
#include "sys/file.h"

namespace seal {

// The release key as --release-key gave it: the key, and what a file must
// not hold of it.
struct LoadedKey {
  std::string path;
  key::ReleaseKey key;
  KeyNeedles needles;
};
sys::Result<LoadedKey> LoadReleaseKey(const std::string& verb, const std::string& path);

// The trust file as --keys gave it: its bytes (copied as they are) and
// what they say. A private key given for it, or a file that is no valid
// trust file, is refused.
struct LoadedTrust {
  std::string path;
  sys::Bytes bytes;
  key::TrustFile trust;
};
sys::Result<LoadedTrust> LoadTrust(const std::string& verb, const std::string& path);

// The key must be one of the trust file's current root: a statement or feed
// it signs is otherwise trusted by no installation.
sys::Error RequireCurrentKey(const std::string& verb, const LoadedKey& k, const LoadedTrust& t);
// Every key of every root: the keys this publisher has signed with, a
// retired one included.
std::vector<key::PublicKey> EveryKey(const key::TrustFile& t);

// kavrel-seal release-key: a fresh key written owner-only to `keyOut`, and
// a trust file `trustOut` whose root 1 lists it, signed by it (none when
// `trustOut` is empty: a key to rotate to). Neither file may exist. Returns
// the key id.
sys::Result<std::string> MakeReleaseKey(const std::string& keyOut, const std::string& trustOut);

// kavrel-seal rotate-key: appends root n+1 listing `newKey`'s key, signed
// by `oldKey` (a key of root n) and `newKey`. Returns the new root's
// version.
sys::Result<std::uint64_t> RotateKey(const std::string& trustPath, const std::string& oldKey,
                                     const std::string& newKey);

// A statement this publisher signed (under any key of `t`), read back.
sys::Result<key::ReleaseStatement> ReadStatement(const sys::Bytes& envelope,
                                                 const key::TrustFile& t, const std::string& path);

// "YYYY-MM-DDTHH:MM:SSZ", `days` from now.
sys::Result<std::string> ExpiresIn(int days);

}  // namespace seal
