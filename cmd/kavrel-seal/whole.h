// kavrel-seal whole: a whole release's pending folder from the publisher's
// unpacked app folder (docs/release-signing.md, "A whole release").
#pragma once

#include <string>
#include <vector>

#include "sys/error.h"

namespace seal {

struct WholeOptions {
  std::string app;         // the unpacked app: Kavrel's executable, resources/, keys/, ...
  std::string out;         // the pending folder (the client's -next)
  std::string releaseKey;  // the private release key
  std::string trustFile;   // its trust file (release-keys.json)
  std::vector<std::string> channels;  // "latest" when empty
  std::string floor;                  // "" for none
};

// Copies every file of `app` into out/files/ and writes out/release.json
// (format 2) last, signed with the release key. The app must hold
// resources/app.asar with a version and keys/asar.key and keys/bin.key (the
// launch checks them after the switch); keys/release-keys.json is left
// out, and the client, its key set and the private key refused. Returns the
// version.
sys::Result<std::string> Whole(const WholeOptions& o);

}  // namespace seal
