// kavrel-seal, the publisher's tool: makes key sets, manifests and protected
// files with the key module's own format code, and opens sealed files for
// inspection.
#pragma once

#include <string>
#include <vector>

#include "key/keyset.h"
#include "sys/error.h"

namespace seal {

// A fresh key set as JSON text: random gate, code and auth keys and an
// RSA-2048 pair, each stored as a key item under the gate key.
sys::Result<std::string> MakeKeySetJson();

// Writes a fresh key set to `out` (owner-only on POSIX); refuses an
// existing file.
sys::Error Keygen(const std::string& out);
// Seals the manifest payload of `target` into `out`.
sys::Error Manifest(const key::KeySet& keys, const std::string& target, const std::string& out);
// Seals the bytes of `payload` into `out`.
sys::Error Seal(const key::KeySet& keys, const std::string& payload, const std::string& out);

// The command line (args[0] is the program name). Returns the exit status:
// 0, or 2 after a failure reported on standard error.
int Main(const std::vector<std::string>& args);

}  // namespace seal
