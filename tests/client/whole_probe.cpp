// Runs the launch's whole-release step once, as the exclusive holder of the
// install lock would, and ends the process at once (exit 137, as a kill)
// before change number KILL_AT: `whole_probe ROOT NEXT [KILL_AT]`. Prints
// what it did: "switched rolledBack steps" or the error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sys/path.h"
#include "whole_release.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string root = argv[1];
  const int killAt = argc > 3 ? std::atoi(argv[3]) : 0;
  int steps = 0;
  const client::WholePaths paths{root, sys::JoinPath({root, "keys"}),
                                 sys::JoinPath({root, "resources", "app.asar"}), argv[2], ""};
  client::WholeOutcome o = client::RunWholeRelease(paths, nullptr, [&](int step) {
    steps = step;
    if (step == killAt) {
      std::fflush(stdout);
      std::_Exit(137);
    }
  });
  if (o.err) {
    std::printf("error %s\n", o.err.message().c_str());
    return 1;
  }
  std::printf("%d %d %d\n", o.switched ? 1 : 0, o.rolledBack ? 1 : 0, steps);
  return 0;
}
