// The program: loads the key set, reads the command line, runs at most one
// operation and turns a stop report into its lines on stderr.
#pragma once

#include <string>
#include <vector>

namespace client {

// Runs the whole program on an argument list (program name first) and
// returns the exit status: 0 after a normal end, 2 otherwise.
int Run(const std::vector<std::string>& args);

}  // namespace client
