// The archive version read alone, for version_decision_bench.sh:
//   kc-version-bench ARCHIVE N
// Opens ARCHIVE and reads its version N times as the launch does; prints
// the version and the mean wall time of one read in milliseconds. Exit
// status 2 when the archive has no version.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "asar/archive_version.h"
#include "sys/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kc-version-bench ARCHIVE N\n");
    return 2;
  }
  const int n = std::atoi(argv[2]);
  auto [file, err] = sys::File::OpenRegular(argv[1]);
  if (err || n <= 0) {
    std::fprintf(stderr, "%s\n", err ? err.message().c_str() : "N must be positive");
    return 2;
  }
  asar::ArchiveVersion v;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) v = asar::ReadArchiveVersion(file);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!v.has()) {
    std::fprintf(stderr, "no version: %s\n", asar::describe(v.none));
    return 2;
  }
  std::printf("%s %.3f\n", v.text.c_str(), took.count() / n);
  return 0;
}
