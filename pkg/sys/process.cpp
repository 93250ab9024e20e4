#include "sys/process.h"

#include "sys/file_info.h"
#include "sys/utf.h"

namespace sys {
namespace {

// Chromium trims whitespace, Unicode's included, from the ends of its
// command line before it splits it: an argument holding any, or any
// non-ASCII character, is quoted, so that no end of the line is whitespace.
bool needsQuotes(const std::string& arg) {
  if (arg.empty()) return true;
  for (unsigned char c : arg) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80) return true;
  }
  return false;
}

// CommandLineToArgvW reads the program name up to the next quote when it
// starts with one, else up to the first space or tab, with no escapes.
void appendProgram(std::string* out, const std::string& argv0) {
  if (!needsQuotes(argv0)) {
    *out += argv0;
    return;
  }
  *out += '"';
  *out += argv0;
  *out += '"';
}

void appendQuoted(std::string* out, const std::string& arg) {
  bool quote = needsQuotes(arg);
  if (quote) *out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes before a quote are doubled, and the quote escaped.
      if (c == '"') out->append(slashes + 1, '\\');
      slashes = 0;
    }
    *out += c;
  }
  // Backslashes before the closing quote are doubled.
  if (quote) {
    out->append(slashes, '\\');
    *out += '"';
  }
}

}  // namespace

std::string QuoteCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) {
      out += ' ';
      appendQuoted(&out, argv[i]);
    } else {
      appendProgram(&out, argv[i]);
    }
  }
  return out;
}

std::size_t CommandLineLength(const std::string& argv0, const std::vector<std::string>& args) {
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  return Utf8ToUtf16(QuoteCommandLine(argv)).size();
}

Error CheckCommandLineLength(const std::string& argv0, const std::vector<std::string>& args) {
  std::size_t n = CommandLineLength(argv0, args);
  if (n <= kMaxCommandLine) return {};
  return Error("start " + argv0 + ": command line of " + std::to_string(n) +
               " characters, longer than Windows allows (" + std::to_string(kMaxCommandLine) + ")");
}

Result<Process> StartProcess(const std::string& program, const std::vector<std::string>& args) {
  auto [file, err] = ResolveProgram(program);
  if (err) return {{}, err};
  return detail::StartResolved(program, file, args);
}

Result<Process> StartVerifiedProgram(const std::string& bin, const std::vector<std::string>& args) {
  auto [file, err] = ResolveProgram(bin);
  if (err) return {{}, err};
  // The lookup may find a different file (an extension appended, a folder
  // of PATH); only the file that was checked may run.
  if (!SameFile(file, bin)) {
    return {
        {},
        Error("start " + bin + ": resolved program " + file + " is not the verified file " + bin)};
  }
  return detail::StartResolved(bin, file, args);
}

}  // namespace sys
