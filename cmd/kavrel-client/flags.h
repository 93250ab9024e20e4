// The command-line option parser. Every option takes a text value, written
// -name value, -name=value, or with two hyphens; parsing stops at the first
// argument that is not an option, or after "--".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace client {

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  // Declares an option and returns where its value is held. The default is
  // the empty text.
  const std::string& Declare(const std::string& name, const std::string& usage);

  enum class Outcome { kParsed, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kParsed;
    std::string errorLine;  // for kError, without the line end
  };
  // Parses the arguments after the program name. Later occurrences of an
  // option replace earlier ones.
  ParseResult Parse(const std::vector<std::string>& args);

  // Arguments left unparsed by the last Parse.
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the last Parse ended at a "--" it consumed: rest() is then what
  // followed it, the started program's own arguments. A word that ended
  // parsing gives none.
  bool endedAtDoubleDash() const { return endedAtDoubleDash_; }

  // "Usage of PROGRAM:" and two lines per option, sorted by name.
  std::string Usage() const;

 private:
  struct Option {
    std::string usage;
    std::unique_ptr<std::string> value;
  };
  std::string programName_;
  std::map<std::string, Option> options_;  // byte-order sorted, as the listing wants
  std::vector<std::string> rest_;
  bool endedAtDoubleDash_ = false;
};

}  // namespace client
