// Semantic versions 2.0.0: parsing exactly as the grammar says, and
// precedence. Numeric identifiers are kept as digit strings, so a version
// of any length compares without overflow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asar {

struct Semver {
  std::string major, minor, patch;      // digits, no leading zero (except "0")
  std::vector<std::string> prerelease;  // empty: a release
  std::string build;                    // after '+', kept but never compared
};

// The version `text` names, or nullopt when it is not exactly a semantic
// version: no leading "v", no whitespace, no leading zeros in numeric
// identifiers, identifiers non-empty and of [0-9A-Za-z-].
std::optional<Semver> ParseSemver(std::string_view text);

// Precedence: <0, 0 or >0. Build metadata never counts.
int CompareSemver(const Semver& a, const Semver& b);

}  // namespace asar
