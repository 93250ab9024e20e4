// One integrity check as the launch command runs it, for the integrity
// benchmark:
//   kc-integrity-bench KEYSET MANIFEST ARCHIVE
// Loads the key set from KEYSET and checks ARCHIVE against MANIFEST with
// key::VerifyKavrelAsar. Exit status 0 when the manifest vouches for the
// archive, 2 otherwise.
#include <cstdio>

#include "key/checks.h"
#include "key/keyset.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kc-integrity-bench KEYSET MANIFEST ARCHIVE\n");
    return 2;
  }
  key::KeySet keys = key::LoadKeySet(argv[1]);
  if (sys::Error err = keys.Usable(key::KeyUse::kOpen)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  key::CheckAnswer a = key::VerifyKavrelAsar(keys, argv[2], argv[3]);
  if (a.err || !a.yes) {
    std::fprintf(stderr, "%s\n", a.err ? a.err.message().c_str() : "no");
    return 2;
  }
  return 0;
}
