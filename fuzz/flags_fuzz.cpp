// The option parser on any argument list (the input split at NUL bytes):
// every outcome is a parse, a help request or one of the three error lines,
// and a parse leaves every value either empty or an argument's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flags.h"
#include "fuzz_support.h"

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  // compare stops at the end of a shorter s, which then differs from the prefix, so no length test
  // is needed.
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool isArgumentOrTail(const std::string& value, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == value) return true;
    // Only the first '=' from index 1 on splits an argument: "--key=a=b" has the tail "a=b", and a
    // leading '=' is not a split.
    auto eq = a.find('=', 1);
    if (eq != std::string::npos && a.compare(eq + 1, std::string::npos, value) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  // The last argument has no NUL after it. The bytes "a", NUL give "a" and an empty argument,
  // while an empty input gives an empty list.
  if (size > 0) args.push_back(current);

  client::FlagSet flags("kavrel-client");
  std::vector<const std::string*> values;
  for (const char* name :
       {"method", "key", "asar", "bin", "in", "token", "next", "old", "new", "patch"}) {
    // These pointers are read after the later Declare calls and after Parse, so they rely on
    // Declare's references staying valid as long as flags does.
    values.push_back(&flags.Declare(name, "usage"));
  }
  client::FlagSet::ParseResult r = flags.Parse(args);
  switch (r.outcome) {
    case client::FlagSet::Outcome::kParsed:
      for (const std::string* v : values) {
        // An option never given and one given an empty text look alike here, so empty values are
        // passed over.
        if (!v->empty() && !isArgumentOrTail(*v, args)) {
          fuzz::PropertyFailed("a value that no argument holds: " + *v);
        }
      }
      if (!r.errorLine.empty()) fuzz::PropertyFailed("an error line after a parse");
      break;
    case client::FlagSet::Outcome::kHelp:
      if (!r.errorLine.empty()) fuzz::PropertyFailed("an error line with a help request");
      break;
    case client::FlagSet::Outcome::kError:
      // Only the fixed beginnings are compared, because the rest of each line depends on the
      // fuzzed argument.
      if (!startsWith(r.errorLine, "bad flag syntax: ") &&
          !startsWith(r.errorLine, "flag provided but not defined: -") &&
          !startsWith(r.errorLine, "flag needs an argument: -")) {
        fuzz::PropertyFailed("unknown error line: " + r.errorLine);
      }
      break;
  }
  if (!startsWith(flags.Usage(), "Usage of kavrel-client:\n")) fuzz::PropertyFailed("usage");
  return 0;
}
