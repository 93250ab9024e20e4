/*
 * Copies the argc strings of argv unchanged, program name included.
 */
#include "sys/args.h"

namespace sys {

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace sys
