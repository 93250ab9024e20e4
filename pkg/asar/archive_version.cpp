/*
 * Finds the version in the package.json at an asar archive's root without unpacking the archive.
 * ReadArchiveVersion checks the 16-byte prefix, runs the JSON header through HeaderHandler to
 * learn where package.json lies, then reads just those bytes and runs them through PackageHandler.
 * Both handlers build on Capped, which tracks the depth and stops the parse on unfit JSON. A step
 * that fails ends the read with its own NoVersion reason. The overloads for a file, a path and a
 * buffer lead to the same code through a read callback.
 */
#include "asar/archive_version.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace asar {
namespace {

using Json = nlohmann::json;

// Built byte by byte, so the host's byte order does not matter. The casts come before the shifts
// because a byte promotes to signed int, where a high byte shifted by 24 would not fit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A SAX handler that fails on nesting deeper than kMaxJsonDepth and on a
// root that is not an object; the parser itself keeps its own stack, so
// nothing recurses. Derived handlers see each value with the depth of the
// container holding it (0: the root).
class Capped : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(Kind::kOther); }
  bool boolean(bool v) override { return value(v ? Kind::kTrue : Kind::kOther); }
  bool number_integer(number_integer_t v) override {
    // A negative number becomes a huge value in this cast, so count() means something only while
    // numberIsCount() is true.
    return number(v >= 0, static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return number(true, v); }
  bool number_float(number_float_t v, const string_t&) override {
    // An integer value written with a fraction or exponent counts as that
    // integer, as it does in JavaScript.
    bool integral = std::isfinite(v) && v >= 0 && std::floor(v) == v;
    // 1.5e3 counts as 1500 and 12.5 is no count. Above 1e18 the value is replaced by UINT64_MAX,
    // because converting a double outside the 64-bit range is undefined; such a size is then
    // refused as too large.
    return number(integral, integral && v <= 1e18 ? static_cast<std::uint64_t>(v) : UINT64_MAX);
  }
  bool string(string_t& v) override {
    // Points at the parser's own string, and only during this call. A handler must copy text()
    // inside onValue, and may call it only for kString.
    text_ = &v;
    bool ok = value(Kind::kString);
    text_ = nullptr;
    return ok;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    onKey(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 protected:
  enum class Kind { kObject, kArray, kString, kNumber, kTrue, kOther };
  // A value inside the container at `depth` (0 for the root value).
  virtual void onValue(int depth, Kind kind) = 0;
  virtual void onKey(const std::string& k) = 0;
  // The container opened at `depth` has ended.
  virtual void onClose(int depth) = 0;

  int depth() const { return depth_; }
  const std::string& text() const { return *text_; }
  bool numberIsCount() const { return numberIsCount_; }
  std::uint64_t count() const { return count_; }

 private:
  bool value(Kind kind) {
    // Returning false from a callback ends the parse, so a root that is an array, a string or a
    // number stops at once.
    if (depth_ == 0 && kind != Kind::kObject) return false;
    onValue(depth_, kind);
    return true;
  }
  bool number(bool isCount, std::uint64_t n) {
    numberIsCount_ = isCount;
    count_ = n;
    return value(Kind::kNumber);
  }
  bool open(Kind kind) {
    if (depth_ >= kMaxJsonDepth) return false;
    // The container is reported before the depth rises, so onValue gets the depth of its parent.
    if (!value(kind)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    // Runs before the depth falls, so onClose gets the depth of the container's own members. For
    // the root's "files" object, onValue gets 1 and onClose gets 2.
    onClose(depth_);
    --depth_;
    return true;
  }

  int depth_ = 0;
  string_t* text_ = nullptr;
  bool numberIsCount_ = false;
  std::uint64_t count_ = 0;
};

// What the header says of root["files"]["package.json"]. Duplicate keys:
// the last one wins, as in JSON.parse.
struct Entry {
  bool found = false;  // an object
  bool folder = false, link = false, unpacked = false;
  std::optional<std::string> offset;  // as written, when a string
  std::optional<std::uint64_t> size;  // when a non-negative integer
};

// Follows the path root, "files", "package.json" by depth and the latest key at each level. Depth
// alone is not enough: in {"x":{"package.json":{}}} the name also appears at depth 2, but
// filesOpen_ is false there, so it is ignored.
class HeaderHandler : public Capped {
 public:
  bool filesIsObject = false;
  Entry entry;

 protected:
  void onKey(const std::string& k) override {
    if (depth() == 1) rootKey_ = k;
    if (depth() == 2 && filesOpen_) filesKey_ = k;
    if (depth() == 3 && entryOpen_) entryKey_ = k;
  }
  void onValue(int d, Kind kind) override {
    if (d == 1 && rootKey_ == "files") {
      filesIsObject = kind == Kind::kObject;
      filesOpen_ = filesIsObject;
      // A repeated "files" key starts afresh, so nothing found under the earlier one survives.
      entry = Entry();
    } else if (d == 2 && filesOpen_ && filesKey_ == "package.json") {
      entry = Entry();
      entry.found = kind == Kind::kObject;
      entryOpen_ = entry.found;
    } else if (d == 3 && entryOpen_) {
      if (entryKey_ == "files") {
        // The key's mere presence marks a folder, whatever its value, and likewise a link below;
        // "unpacked" counts only when it is true.
        entry.folder = true;
      } else if (entryKey_ == "link") {
        entry.link = true;
      } else if (entryKey_ == "unpacked") {
        entry.unpacked = kind == Kind::kTrue;
      } else if (entryKey_ == "offset") {
        // Cleared first, so that a later duplicate of the wrong kind also wins over an earlier
        // good value. The same goes for size below.
        entry.offset.reset();
        if (kind == Kind::kString) entry.offset = text();
      } else if (entryKey_ == "size") {
        entry.size.reset();
        if (kind == Kind::kNumber && numberIsCount()) entry.size = count();
      }
    }
  }
  void onClose(int d) override {
    // Any container directly under the root ends at depth 2. Clearing the flag is harmless for the
    // others, since it is already false while they are open.
    if (d == 2) filesOpen_ = false;
    if (d == 3) entryOpen_ = false;
  }

 private:
  std::string rootKey_, filesKey_, entryKey_;
  bool filesOpen_ = false, entryOpen_ = false;
};

// Takes "version" only from the root object: in {"x":{"version":"1.0.0"}} the string arrives at
// depth 2 and is passed over.
class PackageHandler : public Capped {
 public:
  std::optional<std::string> version;

 protected:
  void onKey(const std::string& k) override {
    if (depth() == 1) key_ = k;
  }
  void onValue(int d, Kind kind) override {
    if (d == 1 && key_ == "version") {
      // The last "version" decides, so a later one that is not a string leaves none.
      version.reset();
      if (kind == Kind::kString) version = text();
    }
  }
  void onClose(int) override {}

 private:
  std::string key_;
};

// Returns false for malformed JSON as well as for a value the handler refuses. The last two
// arguments of sax_parse make text after the root value an error and comments too.
bool parse(const std::vector<std::uint8_t>& bytes, Capped& handler) {
  // nlohmann's lexer takes a NUL byte for the end of its input, so text
  // after one would go unread; JSON never holds one, and JSON.parse refuses it.
  if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) return false;
  // A leading byte-order mark is skipped by the parser itself (one only).
  return Json::sax_parse(bytes.begin(), bytes.end(), &handler, nlohmann::json::input_format_t::json,
                         true, false);
}

// 1 to 20 decimal digits whose value fits in 64 bits.
std::optional<std::uint64_t> parseOffset(const std::string& s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. 18446744073709551615 passes, as its last step
    // has v equal to the limit 1844674407370955161; with a final 6 the limit is one lower and the
    // number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ArchiveVersion none(NoVersion why) {
  ArchiveVersion v;
  v.none = why;
  return v;
}

}  // namespace

const char* describe(NoVersion reason) {
  switch (reason) {
    case NoVersion::kNone:
      return "has a version";
    case NoVersion::kUnreadable:
      return "the archive could not be read";
    case NoVersion::kNotAsar:
      return "not an asar archive";
    case NoVersion::kHeaderTooLarge:
      return "the archive's header is larger than 64 MiB";
    case NoVersion::kHeaderInvalid:
      return "the archive's header is not a JSON object (or is not UTF-8, or nested too deep)";
    case NoVersion::kNoPackageJson:
      return "no package.json at the archive's root";
    case NoVersion::kPackageJsonFolder:
      return "package.json is a folder";
    case NoVersion::kPackageJsonLink:
      return "package.json is a link";
    case NoVersion::kPackageJsonUnpacked:
      return "package.json is unpacked: its bytes are outside the archive";
    case NoVersion::kBadEntry:
      return "package.json has no valid offset and size";
    case NoVersion::kPackageJsonTooLarge:
      return "package.json is larger than 1 MiB";
    case NoVersion::kOutsideArchive:
      return "package.json's bytes are not inside the archive";
    case NoVersion::kPackageJsonInvalid:
      return "package.json is not a JSON object (or is not UTF-8, or nested too deep)";
    case NoVersion::kNoVersionField:
      return "package.json has no \"version\" string";
    case NoVersion::kInvalidVersion:
      return "package.json's \"version\" is not a semantic version";
  }
  // Reached only for a value that is none of the enumerators listed above.
  return "no version";
}

ArchiveVersion ReadArchiveVersion(std::uint64_t size, const ReadAt& read) {
  // The size pickle: payload size 4, then the header pickle's size H.
  std::uint8_t head[16];
  // Comes before the first read, so the callback is not asked for bytes past the end of a short
  // archive.
  if (size < 16) return none(NoVersion::kNotAsar);
  if (!read(0, head, sizeof head)) return none(NoVersion::kUnreadable);
  // Held in 64 bits so that adding 4 or 8 to a field near the 32-bit maximum cannot wrap and slip
  // past the checks below.
  const std::uint64_t headerSize = le32(head + 4);
  const std::uint64_t payloadSize = le32(head + 8);
  const std::uint64_t jsonSize = le32(head + 12);
  const std::uint64_t dataStart = 8 + headerSize;
  // Each length must fit in the one around it. With 10 bytes of JSON, a payload of 16 and a header
  // of 20, the data starts at 28: 14 fits in 16, 20 in 20, and the JSON ends at 26. Padding may
  // therefore follow the JSON.
  if (le32(head) != 4 || dataStart > size || payloadSize + 4 > headerSize ||
      jsonSize + 4 > payloadSize) {
    return none(NoVersion::kNotAsar);
  }
  // Nothing is allocated before this check; the JSON lies inside the file
  // (16 + L <= 8 + H <= size).
  if (jsonSize > kMaxHeaderJson) return none(NoVersion::kHeaderTooLarge);
  std::vector<std::uint8_t> json(static_cast<std::size_t>(jsonSize));
  // An empty header skips the read and then fails to parse, giving kHeaderInvalid.
  if (jsonSize > 0 && !read(16, json.data(), json.size())) return none(NoVersion::kUnreadable);

  HeaderHandler header;
  if (!parse(json, header)) return none(NoVersion::kHeaderInvalid);
  json = {};
  const Entry& e = header.entry;
  if (!header.filesIsObject || !e.found) return none(NoVersion::kNoPackageJson);
  // These three come before the offset and size, so that an entry lacking them for one of these
  // causes gets the exact reason and not kBadEntry.
  if (e.folder) return none(NoVersion::kPackageJsonFolder);
  if (e.link) return none(NoVersion::kPackageJsonLink);
  if (e.unpacked) return none(NoVersion::kPackageJsonUnpacked);
  // An offset written as a JSON number was left unset by the handler, so it ends as kBadEntry like
  // a malformed string.
  std::optional<std::uint64_t> offset = e.offset ? parseOffset(*e.offset) : std::nullopt;
  if (!offset || !e.size) return none(NoVersion::kBadEntry);
  if (*e.size > kMaxPackageJson) return none(NoVersion::kPackageJsonTooLarge);
  // Overflow-checked: start = dataStart + offset, end = start + size.
  if (*offset > size - dataStart || *e.size > size - dataStart - *offset) {
    // With 100 bytes in all and data from 28 on, 72 are left. Offset 70 with size 2 just fits;
    // size 3 ends here. The first subtraction cannot wrap because dataStart was checked against
    // size, nor the second because offset is tested first.
    return none(NoVersion::kOutsideArchive);
  }
  std::vector<std::uint8_t> pkg(static_cast<std::size_t>(*e.size));
  // A package.json of size 0 is not read; the parse below refuses it as invalid.
  if (!pkg.empty() && !read(dataStart + *offset, pkg.data(), pkg.size())) {
    return none(NoVersion::kUnreadable);
  }

  PackageHandler package;
  if (!parse(pkg, package)) return none(NoVersion::kPackageJsonInvalid);
  if (!package.version) return none(NoVersion::kNoVersionField);
  std::optional<Semver> semver = ParseSemver(*package.version);
  if (!semver) return none(NoVersion::kInvalidVersion);
  ArchiveVersion v;
  // Moved only after ParseSemver has read the string.
  v.text = std::move(*package.version);
  v.semver = std::move(semver);
  return v;
}

ArchiveVersion ReadArchiveVersion(sys::File& file) {
  auto [size, err] = file.Size();
  if (err) return none(NoVersion::kUnreadable);
  return ReadArchiveVersion(size, [&file](std::uint64_t offset, void* buf, std::size_t n) {
    // ReadFullAt returns an error that is true on failure, while the callback must return true on
    // success.
    return !sys::ReadFullAt(file, buf, n, offset);
  });
}

ArchiveVersion ReadArchiveVersionAt(const std::string& path) {
  auto [file, err] = sys::File::OpenRegular(path);
  if (err) return none(NoVersion::kUnreadable);
  return ReadArchiveVersion(file);
}

ArchiveVersion ArchiveVersionOfBytes(const std::uint8_t* data, std::size_t size) {
  return ReadArchiveVersion(size, [data, size](std::uint64_t offset, void* buf, std::size_t n) {
    // Compares with what is left after offset, because offset + n could wrap.
    if (offset > size || n > size - offset) return false;
    std::memcpy(buf, data + offset, n);
    return true;
  });
}

bool IsNewer(const ArchiveVersion& pending, const ArchiveVersion& installed) {
  // A pending archive without a version is never newer, even than an installed one without a
  // version. A pending one with a version beats an installed one that has none, and equal versions
  // give false.
  if (!pending.has()) return false;
  return !installed.has() || CompareSemver(*pending.semver, *installed.semver) > 0;
}

}  // namespace asar
