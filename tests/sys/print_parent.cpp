// Test helper. Without arguments it prints its parent's process id.
//   --exit N            ends with exit status N
//   --sleep             sleeps for a minute (to be terminated)
//   --record FILE ARGS  writes its parent's id and its whole argument list,
//                       one per line, to FILE
//   --sigpipe           ends with 1 when SIGPIPE is ignored (POSIX), else 0
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "sys/args.h"
#include "sys/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Arguments(argc, argv);
  if (args.size() >= 3 && args[1] == "--exit") return std::atoi(args[2].c_str());
  if (args.size() >= 2 && args[1] == "--sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (args.size() >= 2 && args[1] == "--sigpipe") {
#ifdef SIGPIPE
    return std::signal(SIGPIPE, SIG_DFL) == SIG_IGN ? 1 : 0;
#else
    return 0;
#endif
  }
  if (args.size() >= 3 && args[1] == "--record") {
    std::ofstream out(args[2], std::ios::binary);
    out << sys::ParentPid() << '\n';
    for (const auto& a : args) out << a << '\n';
    return out.good() ? 0 : 3;
  }
  std::printf("%lld", static_cast<long long>(sys::ParentPid()));
  return 0;
}
