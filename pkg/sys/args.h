// The process's argument list as UTF-8. On Windows it comes from
// GetCommandLineW split by CommandLineToArgvW, not from the ANSI argv.
#pragma once

#include <string>
#include <vector>

namespace sys {

std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace sys
