// The trust file, release-keys.json: a chain of roots, each the public keys
// of one version, each signed by a key of the one before it and one of its
// own (docs/release-signing.md). The keys trusted are the last root's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "key/envelope.h"
#include "key/release_key.h"
#include "sys/error.h"
#include "sys/file.h"

namespace key {

inline constexpr const char* kTrustFileName = "release-keys.json";
inline constexpr std::size_t kMaxRoots = 64;
inline constexpr std::size_t kMaxRootKeys = 8;

struct Root {
  std::uint64_t version = 0;    // 1, 2, ...
  std::vector<PublicKey> keys;  // 1 to 8, distinct
  Envelope envelope;            // as signed
};

struct TrustFile {
  std::vector<Root> roots;  // versions 1, 2, ... in order; never empty
  const Root& last() const { return roots.back(); }
};

// A trust file from its bytes (at most kMaxSignedDocumentSize), checked
// whole: the format, 1 to 64 roots of 1 to 8 keys, each key id the SHA-256
// of its key, versions 1, 2, ... in order, root 1 signed by one of its own
// keys and each later root by a key of the one before it and one of its
// own. The error says which root fails and why.
sys::Result<TrustFile> ParseTrustFile(const sys::Bytes& bytes);

// The trust an installation whose current root is `current` moves to along
// an offered trust file (the pending folder's or a feed's): the offered
// file must be a trust file in form (as ParseTrustFile checks it), and each
// of its roots above `current`'s version must follow in order, signed by a
// key of its own and by a key of the root before it, `current` for the
// first. An offered file with no higher root leaves the trust as it is
// (advanced false). Any failure refuses the offered file as a whole.
struct Advanced {
  Root current;
  bool advanced = false;
};
sys::Result<Advanced> AdvanceTrust(const Root& current, const sys::Bytes& offeredTrustFile);

// For the publisher: a root's payload, and a trust file made of signed
// root envelopes (each the JSON text SignEnvelope made).
sys::Bytes RootPayload(std::uint64_t version, const std::vector<PublicKey>& keys);
sys::Result<std::string> TrustFileText(const std::vector<std::string>& rootEnvelopes);

}  // namespace key
