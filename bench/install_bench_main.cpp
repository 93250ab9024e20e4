// One installation of a pending archive, for the install benchmark:
//   kc-install-bench SRC DST
// Copies SRC onto DST with client::CopyFile (flushed to disk before it
// returns), as the launch command installs app.asar.
#include <cstdio>

#include "copy_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kc-install-bench SRC DST\n");
    return 2;
  }
  if (sys::Error err = client::CopyFile(argv[1], argv[2])) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  return 0;
}
