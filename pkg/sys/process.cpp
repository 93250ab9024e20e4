#include "sys/process.h"

#include "sys/file_info.h"

namespace sys {
namespace {

void appendQuoted(std::string* out, const std::string& arg) {
  bool hasSpace = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  if (arg.find_first_of("\"\\") == std::string::npos) {
    if (hasSpace) *out += '"';
    *out += arg;
    if (hasSpace) *out += '"';
    return;
  }
  if (hasSpace) *out += '"';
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
  if (hasSpace) {
    out->append(slashes, '\\');
    *out += '"';
  }
}

}  // namespace

std::string QuoteCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    appendQuoted(&out, argv[i]);
  }
  return out;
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
