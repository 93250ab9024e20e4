// Splits a Windows command line the way CommandLineToArgvW does (the rules
// Wine's shell32 implements and documents), on UTF-8 text: every character
// it treats specially is ASCII. The tests and the fuzz target check
// sys::QuoteCommandLine against it on every platform; on Windows the tests
// also ask the system's own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name runs to the next quote when it starts with one, else
  // to the first blank, with no escapes.
  std::string first;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') first += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !IsBlank(line[i])) first += line[i++];
  }
  out.push_back(first);
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    int quotes = 0;  // 1 inside quotes; counts a run of quotes modulo 3
    while (i < line.size() && (quotes != 0 || !IsBlank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i >= line.size() || line[i] != '"') {
        // Backslashes not before a quote are literal.
        arg.append(slashes, '\\');
        if (i < line.size() && (quotes != 0 || !IsBlank(line[i]))) arg += line[i++];
        continue;
      }
      // 2n backslashes and a quote: n backslashes, and the quote counts;
      // 2n+1: n backslashes and a literal quote.
      arg.append(slashes / 2, '\\');
      if (slashes % 2) {
        arg += '"';
      } else {
        ++quotes;
      }
      ++i;
      // A run of further quotes: each third one is a literal quote; the
      // run ends the quoted part when its count modulo 3 is 2 or 0.
      while (i < line.size() && line[i] == '"') {
        if (++quotes == 3) {
          arg += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace testing_support
