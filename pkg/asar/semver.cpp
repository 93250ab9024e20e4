/*
 * Turns version text into a Semver and orders two of them. ParseSemver cuts off build metadata at
 * the first '+', then the prerelease at the first '-', and needs exactly three numeric fields in
 * what remains; the first bad piece ends the parse with nullopt. CompareSemver checks nothing
 * again: it relies on numbers having no leading zeros, so a Semver filled in by hand must keep
 * that form.
 */
#include "asar/semver.h"

#include <algorithm>

namespace asar {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}
// A numeric identifier: digits, and no leading zero unless it is "0".
bool isNumeric(std::string_view s) {
  return !s.empty() && allDigits(s) && (s.size() == 1 || s[0] != '0');
}
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isIdentChar(c)) return false;
  }
  return true;
}

// The result is never an empty list: empty text gives one empty part and "1..2" gives "1", "" and
// "2", so the callers' checks see empty identifiers and refuse them.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Digit strings without leading zeros: the shorter is smaller.
int compareNumeric(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, character order is numeric order; "10" against "9" was settled by length
  // above.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compareIdentifier(const std::string& a, const std::string& b) {
  const bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) return compareNumeric(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric below alphanumeric
  int c = a.compare(b);              // ASCII order
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view text) {
  Semver v;
  std::string_view core = text;
  // The '+' is looked for first because build metadata may hold hyphens: in "1.0.0+a-b" the '-'
  // starts no prerelease.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (const std::string& id : split(build, '.')) {
      if (!isIdentifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    core = text.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    for (std::string& id : split(core.substr(dash + 1), '.')) {
      // "01" is refused here though build metadata may hold it; "0a" passes because it is not all
      // digits.
      if (!isIdentifier(id) || (allDigits(id) && !isNumeric(id))) return std::nullopt;
      v.prerelease.push_back(std::move(id));
    }
    core = core.substr(0, dash);
  }
  std::vector<std::string> nums = split(core, '.');
  if (nums.size() != 3) return std::nullopt;
  for (const std::string& n : nums) {
    if (!isNumeric(n)) return std::nullopt;
  }
  v.major = nums[0];
  v.minor = nums[1];
  v.patch = nums[2];
  return v;
}

int CompareSemver(const Semver& a, const Semver& b) {
  for (auto part : {&Semver::major, &Semver::minor, &Semver::patch}) {
    if (int c = compareNumeric(a.*part, b.*part)) return c;
  }
  // A prerelease is below its release.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  // "alpha" against "alpha.1" ties on the one shared field, so the field count decides and "alpha"
  // is lower.
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compareIdentifier(a.prerelease[i], b.prerelease[i])) return c;
  }
  // More fields above fewer when all before are equal.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace asar
