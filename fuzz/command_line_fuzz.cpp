// The Windows command line built for a started program, on any argument
// list (the input split at NUL bytes, the first being the program): split
// again by the rules of CommandLineToArgvW it gives back the list exactly,
// and neither of its ends is whitespace, which Chromium would trim.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/split_command_line.h"
#include "sys/process.h"

namespace {

bool isTrimmedByChromium(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
    } else {
      argv.back() += static_cast<char>(data[i]);
    }
  }
  // The program is a file name, which on Windows holds no double quote.
  for (char& c : argv[0]) {
    if (c == '"') c = '\'';
  }
  const std::string line = sys::QuoteCommandLine(argv);
  if (testing_support::SplitCommandLine(line) != argv) {
    fuzz::PropertyFailed("the command line does not split back into its arguments: " + line);
  }
  if (line.empty() || isTrimmedByChromium(static_cast<unsigned char>(line.front())) ||
      isTrimmedByChromium(static_cast<unsigned char>(line.back()))) {
    fuzz::PropertyFailed("the command line begins or ends with whitespace: " + line);
  }
  return 0;
}
