// Applies one patch with the library applier, for the patch benchmark:
//   kc-bspatch-bench OLD NEW PATCH
// Opens and closes the files in the same order as the patch command.
#include <cstdio>

#include "bspatch/bspatch.h"
#include "sys/file.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kc-bspatch-bench OLD NEW PATCH\n");
    return 2;
  }
  auto [oldFile, oerr] = sys::File::OpenRead(argv[1]);
  if (oerr) {
    std::fprintf(stderr, "%s\n", oerr.message().c_str());
    return 2;
  }
  auto [newFile, nerr] = sys::File::CreateTruncate(argv[2]);
  if (nerr) {
    std::fprintf(stderr, "%s\n", nerr.message().c_str());
    return 2;
  }
  auto [patchFile, perr] = sys::File::OpenRead(argv[3]);
  if (perr) {
    std::fprintf(stderr, "%s\n", perr.message().c_str());
    return 2;
  }
  sys::Error err = bspatch::Apply(oldFile, newFile, patchFile);
  for (sys::File* f : {&patchFile, &newFile, &oldFile}) {
    sys::Error cerr = f->Close();
    if (!err) err = cerr;
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  return 0;
}
