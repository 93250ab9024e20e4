/*
 * Fills text values from command-line arguments through references handed out beforehand. Declare
 * must come first: it puts an option in the table and returns a reference to its value, which
 * Parse later overwrites in place. Values stored before an error stay stored.
 */
#include "flags.h"

namespace client {

const std::string& FlagSet::Declare(const std::string& name, const std::string& usage) {
  Option& opt = options_[name];
  opt.usage = usage;
  // Declare each name once: a second call frees the string the first reference points to.
  opt.value = std::make_unique<std::string>();
  return *opt.value;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  endedAtDoubleDash_ = false;
  // Uses i as it stands at the call: a syntax error leaves the bad argument in rest_, later errors
  // do not.
  auto finish = [&](ParseResult r) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return r;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // empty, "-", or not an option
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        endedAtDoubleDash_ = true;
        break;
      }
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish({Outcome::kError, "bad flag syntax: " + arg});
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=': -in=a=b stores a=b, and -in= stores an empty value.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") return finish({Outcome::kHelp, ""});
      return finish({Outcome::kError, "flag provided but not defined: -" + name});
    }
    if (!hasValue) {
      if (i >= args.size()) return finish({Outcome::kError, "flag needs an argument: -" + name});
      // Taken even when it starts with a hyphen: -in -- stores "--" and parsing goes on.
      value = args[i++];
    }
    *it->second.value = std::move(value);
  }
  return finish({Outcome::kParsed, ""});
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + programName_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name + " string\n    \t" + opt.usage + "\n";
  }
  return out;
}

}  // namespace client
