/*
 * Splits the process's own command line and converts each piece; a failed split gives an empty
 * list.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "sys/args.h"
#include "sys/utf.h"

namespace sys {

std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(argv[i]));
  // CommandLineToArgvW returns pointers and strings in one block, so one LocalFree releases both.
  LocalFree(argv);
  return out;
}

}  // namespace sys
