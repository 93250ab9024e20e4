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
  // The release installations have, unpacked: a file with the same bytes
  // there is listed but not shipped (the launch takes the installed copy).
  std::string from;
};

struct WholeMade {
  std::string version;
  std::size_t shipped = 0, kept = 0;
};

// Copies every file of `app` into out/files/ and writes out/release.json
// (format 2) last, signed with the release key. The app must hold
// resources/app.asar with a version and keys/asar.key and keys/bin.key (the
// launch checks them after the switch); keys/release-keys.json is left
// out, and the client, its key set and the private key refused.
sys::Result<WholeMade> Whole(const WholeOptions& o);

}  // namespace seal
