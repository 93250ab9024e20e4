/*
 * Checks which version, or which reason for having none, the reader reports for an asar archive.
 * Most inputs are built in memory: small helpers join a header, well-formed or deliberately
 * broken, to the file contents, and a table pairs each archive with its expected result. The other
 * tests go through the file reader, or through a callback that counts reads, to cover archives
 * from the real packer, huge claimed sizes and the file position. The helpers and the table depend
 * on each other's exact byte counts, so a changed string means changed sizes and offsets.
 */
#include "asar/archive_version.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/asar_writer.h"
#include "support/scratch_dir.h"
#include "sys/file.h"

namespace {

using asar::ArchiveVersion;
using asar::NoVersion;
using testing_support::AsarWithHeader;
using testing_support::MakeAsar;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// The archive size passed on is the real length of the string, so a row can claim more in its
// header than the bytes hold.
ArchiveVersion ofBytes(const std::string& bytes) {
  return asar::ArchiveVersionOfBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
}

// Its three bytes are why package.json starts at offset 3 in the entries below; changing the
// length breaks them.
const std::string kMain = "abc";

// An archive with main.js ("abc") and then `pkg`, whose header entry is
// `entry` (by default the right offset and size).
std::string withPackage(const std::string& pkg, std::string entry = "") {
  // For a package of 35 bytes this gives {"size":35,"offset":"3"}: the size is a JSON number, the
  // offset a string of digits.
  if (entry.empty()) entry = R"({"size":)" + std::to_string(pkg.size()) + R"(,"offset":"3"})";
  return AsarWithHeader(
      R"({"files":{"main.js":{"size":3,"offset":"0"},"package.json":)" + entry + "}}", kMain + pkg);
}
// Takes the header as it is given. The contents still hold a valid package.json of 19 bytes at
// offset 3, so a reader that wrongly gets past the header has a version to find, and the row
// fails.
std::string withHeader(const std::string& json) {
  return AsarWithHeader(json, kMain + R"({"version":"1.0.0"})");
}
// nested(2) is "[[]]". Inside an object the depth is one more, so nested(511) makes 512 levels,
// which are accepted, and nested(512) makes 513, which are refused.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first, on a host of either byte order: 0xFFFFFFF8 becomes F8 FF FF FF.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

struct Case {
  const char* label;
  std::string archive;
  NoVersion want;
  // Rows that expect a failure leave this empty, and the loop then requires the reported text to
  // be empty too.
  std::string version = "";  // when want is kNone
};

// The rows run in the order of the format: archives with a version first, then faults in the
// leading size fields, the header JSON, the package.json entry, its range, its content and finally
// the version text. Each failing row expects one particular reason, so the table also pins down
// which check comes first: a size of 1048577 in a tiny archive is too large, not outside the
// archive.
TEST(ArchiveVersion, Table) {
  // Exactly 35 bytes long, the size the handwritten entries state. Behind "abc" it ends at byte 38
  // of the contents, so size 36 at offset 3 or size 1 at offset 38 lies just outside.
  const std::string pkg = R"({"name":"kavrel","version":"1.2.3"})";
  // Left without its closing brace, so that rows can append further keys such as "unpacked" before
  // closing it.
  const std::string goodEntry = R"({"size":35,"offset":"3")";
  // In the rows of raw size fields, each length also counts the four-byte fields inside it. A
  // pickle of 12 bytes has room for a payload of 8, and that payload for a string of 4, so claims
  // of 12 and 8 are refused. For the offset 2^64-1, adding the size 35 in 64 bits would wrap to 34
  // and seem to fit; the row expects it to be refused.
  const Case cases[] = {
      {"packed", MakeAsar({{"main.js", "x"}, {"package.json", pkg}}), NoVersion::kNone, "1.2.3"},
      {"prerelease and build kept", withPackage(R"({"version":"2.0.0-rc.1+sha.5114f85"})"),
       NoVersion::kNone, "2.0.0-rc.1+sha.5114f85"},
      {"byte-order mark before package.json", withPackage("\xEF\xBB\xBF" + pkg), NoVersion::kNone,
       "1.2.3"},
      {"byte-order mark before the header",
       AsarWithHeader("\xEF\xBB\xBF"
                      R"({"files":{"package.json":{"size":35,"offset":"0"}}})",
                      pkg),
       NoVersion::kNone, "1.2.3"},
      {"entry with integrity and unpacked false",
       withPackage(pkg, goodEntry + R"(,"unpacked":false,"integrity":{"files":1,"link":2}})"),
       NoVersion::kNone, "1.2.3"},
      {"size written as 35.0", withPackage(pkg, R"({"size":35.0,"offset":"3"})"), NoVersion::kNone,
       "1.2.3"},
      {"size written as 3.5e1", withPackage(pkg, R"({"size":3.5e1,"offset":"3"})"),
       NoVersion::kNone, "1.2.3"},
      {"offset with leading zeros", withPackage(pkg, R"({"size":35,"offset":"0003"})"),
       NoVersion::kNone, "1.2.3"},
      {"duplicate package.json: the last wins",
       withPackage(pkg, R"({"link":"x"},"package.json":)" + goodEntry + "}"), NoVersion::kNone,
       "1.2.3"},
      {"duplicate version: the last wins", withPackage(R"({"version":"x","version":"3.0.0"})"),
       NoVersion::kNone, "3.0.0"},
      {"512 levels of nesting", withPackage(R"({"version":"1.0.0","deep":)" + nested(511) + "}"),
       NoVersion::kNone, "1.0.0"},

      {"empty file", "", NoVersion::kNotAsar},
      {"text", "this is no archive at all, just text", NoVersion::kNotAsar},
      {"size pickle not 4", "\x05" + withPackage(pkg).substr(1), NoVersion::kNotAsar},
      {"header claims 4 GiB",
       le32(4) + le32(0xFFFFFFF8) + le32(0xFFFFFFF4) + le32(0xFFFFFFF0) + "{}",
       NoVersion::kNotAsar},
      {"header pickle payload larger than the pickle",
       le32(4) + le32(12) + le32(12) + le32(2) + "{}\0\0", NoVersion::kNotAsar},
      {"JSON string larger than its payload", le32(4) + le32(12) + le32(8) + le32(8) + "{}\0\0",
       NoVersion::kNotAsar},
      {"header JSON cut short", AsarWithHeader(R"({"files":{)", ""), NoVersion::kHeaderInvalid},
      {"header is an array", withHeader("[]"), NoVersion::kHeaderInvalid},
      {"header is a string", withHeader(R"("files")"), NoVersion::kHeaderInvalid},
      {"header with trailing bytes", withHeader(R"({"files":{}} x)"), NoVersion::kHeaderInvalid},
      {"header with invalid UTF-8", withHeader("{\"files\":{},\"n\":\"\xC3\x28\"}"),
       NoVersion::kHeaderInvalid},
      {"header with an encoded surrogate", withHeader("{\"files\":{},\"n\":\"\xED\xA0\x80\"}"),
       NoVersion::kHeaderInvalid},
      {"header nested 513 deep", withHeader(R"({"files":{},"deep":)" + nested(512) + "}"),
       NoVersion::kHeaderInvalid},
      {"header nested 100000 deep", withHeader(nested(100000)), NoVersion::kHeaderInvalid},
      {"no files", withHeader(R"({"size":1})"), NoVersion::kNoPackageJson},
      {"files not an object", withHeader(R"({"files":[]})"), NoVersion::kNoPackageJson},
      {"no package.json", withHeader(R"({"files":{"main.js":{"size":3,"offset":"0"}}})"),
       NoVersion::kNoPackageJson},
      {"package.json only in a folder",
       withHeader(R"({"files":{"app":{"files":{"package.json":{"size":19,"offset":"3"}}}}})"),
       NoVersion::kNoPackageJson},
      {"package.json not an object", withPackage(pkg, R"("x")"), NoVersion::kNoPackageJson},
      {"duplicate files: the last has no package.json",
       withHeader(R"({"files":{"package.json":{"size":19,"offset":"3"}},"files":{}})"),
       NoVersion::kNoPackageJson},
      {"package.json is a folder", withPackage(pkg, R"({"files":{}})"),
       NoVersion::kPackageJsonFolder},
      {"package.json is a link", withPackage(pkg, R"({"link":"other.json"})"),
       NoVersion::kPackageJsonLink},
      {"package.json unpacked", withPackage(pkg, goodEntry + R"(,"unpacked":true})"),
       NoVersion::kPackageJsonUnpacked},
      {"no offset", withPackage(pkg, R"({"size":35})"), NoVersion::kBadEntry},
      {"offset a number", withPackage(pkg, R"({"size":35,"offset":3})"), NoVersion::kBadEntry},
      {"offset empty", withPackage(pkg, R"({"size":35,"offset":""})"), NoVersion::kBadEntry},
      {"offset negative", withPackage(pkg, R"({"size":35,"offset":"-3"})"), NoVersion::kBadEntry},
      {"offset with a space", withPackage(pkg, R"({"size":35,"offset":" 3"})"),
       NoVersion::kBadEntry},
      {"offset of 21 digits", withPackage(pkg, R"({"size":35,"offset":"000000000000000000003"})"),
       NoVersion::kBadEntry},
      {"offset over 64 bits", withPackage(pkg, R"({"size":35,"offset":"18446744073709551616"})"),
       NoVersion::kBadEntry},
      {"no size", withPackage(pkg, R"({"offset":"3"})"), NoVersion::kBadEntry},
      {"size a string", withPackage(pkg, R"({"size":"35","offset":"3"})"), NoVersion::kBadEntry},
      {"size negative", withPackage(pkg, R"({"size":-1,"offset":"3"})"), NoVersion::kBadEntry},
      {"size with a fraction", withPackage(pkg, R"({"size":34.5,"offset":"3"})"),
       NoVersion::kBadEntry},
      {"size over 1 MiB", withPackage(pkg, R"({"size":1048577,"offset":"3"})"),
       NoVersion::kPackageJsonTooLarge},
      {"size 100 MB", withPackage(pkg, R"({"size":100000000,"offset":"3"})"),
       NoVersion::kPackageJsonTooLarge},
      {"size 1e300", withPackage(pkg, R"({"size":1e300,"offset":"3"})"),
       NoVersion::kPackageJsonTooLarge},
      {"size past the end", withPackage(pkg, R"({"size":36,"offset":"3"})"),
       NoVersion::kOutsideArchive},
      {"offset past the end", withPackage(pkg, R"({"size":1,"offset":"38"})"),
       NoVersion::kOutsideArchive},
      {"offset at 2^64-1", withPackage(pkg, R"({"size":35,"offset":"18446744073709551615"})"),
       NoVersion::kOutsideArchive},
      {"package.json empty", withPackage(""), NoVersion::kPackageJsonInvalid},
      {"package.json not JSON", withPackage("version=1.0.0"), NoVersion::kPackageJsonInvalid},
      // nlohmann stops at a NUL byte as at the end of input; JSON.parse refuses it.
      {"package.json with a NUL and text after it",
       withPackage(std::string("{\"version\":\"1.0.0\"}\0garbage", 27)),
       NoVersion::kPackageJsonInvalid},
      {"header with a NUL and text after it", withHeader(std::string("{\"files\":{}}\0x", 14)),
       NoVersion::kHeaderInvalid},
      {"package.json an array", withPackage(R"(["1.0.0"])"), NoVersion::kPackageJsonInvalid},
      {"package.json with invalid UTF-8", withPackage("{\"version\":\"1.0.0\",\"a\":\"\xFF\"}"),
       NoVersion::kPackageJsonInvalid},
      {"package.json with two byte-order marks", withPackage("\xEF\xBB\xBF\xEF\xBB\xBF" + pkg),
       NoVersion::kPackageJsonInvalid},
      {"package.json nested 513 deep",
       withPackage(R"({"version":"1.0.0","deep":)" + nested(512) + "}"),
       NoVersion::kPackageJsonInvalid},
      {"package.json nested 100000 deep", withPackage(nested(100000)),
       NoVersion::kPackageJsonInvalid},
      {"no version", withPackage(R"({"name":"kavrel"})"), NoVersion::kNoVersionField},
      {"version a number", withPackage(R"({"version":1})"), NoVersion::kNoVersionField},
      {"version only nested", withPackage(R"({"v":{"version":"1.0.0"}})"),
       NoVersion::kNoVersionField},
      {"version with a v", withPackage(R"({"version":"v1.0.0"})"), NoVersion::kInvalidVersion},
      {"version with spaces", withPackage(R"({"version":" 1.0.0"})"), NoVersion::kInvalidVersion},
      {"version with a leading zero", withPackage(R"({"version":"1.01.0"})"),
       NoVersion::kInvalidVersion},
      {"version a range", withPackage(R"({"version":"^1.0.0"})"), NoVersion::kInvalidVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveVersion v = ofBytes(c.archive);
    // Compared as ints so that a failure prints readable numbers; describe adds the wording of the
    // reason that was found.
    EXPECT_EQ(static_cast<int>(v.none), static_cast<int>(c.want)) << asar::describe(v.none);
    EXPECT_EQ(v.has(), c.want == NoVersion::kNone);
    EXPECT_EQ(v.text, c.version);
  }
}

// The archives @electron/asar made (see data/): one with a version, one
// whose package.json it unpacked.
TEST(ArchiveVersion, ArchivesMadeByElectronAsar) {
  const std::string dir = testing_support::RequiredEnv("KC_ASAR_DATA");
  struct {
    const char* name;
    NoVersion want;
    const char* version;
  } cases[] = {{"electron-asar-2.1.0-beta.3.asar", NoVersion::kNone, "2.1.0-beta.3+build.7"},
               {"electron-asar-unpacked.asar", NoVersion::kPackageJsonUnpacked, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These go through the file reader, unlike the table, which reads from memory.
    auto [file, err] = sys::File::OpenRegular(dir + "/" + c.name);
    // Ends the test rather than going on, as there is no open file to read from.
    ASSERT_FALSE(err) << err.message();
    ArchiveVersion v = asar::ReadArchiveVersion(file);
    EXPECT_EQ(static_cast<int>(v.none), static_cast<int>(c.want));
    EXPECT_EQ(v.text, c.version);
  }
}

// Claims checked before anything is allocated or read: a header of almost
// 4 GiB inside a 4 GiB archive, a package.json of 100 MB inside the archive.
TEST(ArchiveVersion, LargeClaimsAreRefusedBeforeReading) {
  // The fields agree with one another: each length is four less than the one around it, F8, F4,
  // F0. Only the sheer size is left as a ground for refusal.
  const std::string head = le32(4) + le32(0xFFFFFFF8) + le32(0xFFFFFFF4) + le32(0xFFFFFFF0);
  int reads = 0;
  // The total is exactly 2^32, so the claimed header ends where the archive does and cannot be
  // refused as reaching past it. The 64-bit operand matters: in 32 bits the sum would wrap to 0.
  ArchiveVersion v = asar::ReadArchiveVersion(std::uint64_t{8} + 0xFFFFFFF8,
                                              [&](std::uint64_t offset, void* buf, std::size_t n) {
                                                ++reads;
                                                // Serves just the 16 leading bytes in one piece; a
                                                // request for anything else fails, but is still
                                                // counted.
                                                if (offset != 0 || n != head.size()) return false;
                                                std::memcpy(buf, head.data(), n);
                                                return true;
                                              });
  EXPECT_EQ(static_cast<int>(v.none), static_cast<int>(NoVersion::kHeaderTooLarge));
  // A second read would mean that the reader went for the header itself before checking its size.
  EXPECT_EQ(reads, 1);

  // The same as real files, sparse, read through the file reader.
  ScratchDir dir;
  // bytes is what gets written at the start of the file, size the length the file is then extended
  // to, so no test data of that size is built in memory.
  struct {
    const char* label;
    std::string bytes;
    std::uint64_t size;
    NoVersion want;
  } files[] = {
      {"4 GiB header", head, std::uint64_t{8} + 0xFFFFFFF8, NoVersion::kHeaderTooLarge},
      {"100 MB package.json", withPackage("{", R"({"size":100000000,"offset":"3"})"), 100000100,
       NoVersion::kPackageJsonTooLarge},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.label);
    const std::string path = dir / "big.asar";
    WriteFileBytes(path, f.bytes);
    testing_support::ExtendSparse(path, f.size);
    auto [file, err] = sys::File::OpenRegular(path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(static_cast<int>(asar::ReadArchiveVersion(file).none), static_cast<int>(f.want));
  }
}

// The launch reads the version from the file it then hashes and copies
// from its current position.
TEST(ArchiveVersion, FileReaderLeavesTheReadPositionAlone) {
  ScratchDir dir;
  const std::string bytes = MakeAsar({{"package.json", R"({"version":"4.5.6"})"}});
  WriteFileBytes(dir / "app.asar", bytes);
  auto [file, err] = sys::File::OpenRegular(dir / "app.asar");
  ASSERT_FALSE(err);
  // Five bytes move the position away from the start, so a reader that rewinds to 0 is noticed as
  // well as one that moves on.
  char first[5];
  ASSERT_FALSE(sys::ReadFull(file, first, sizeof first));
  EXPECT_EQ(asar::ReadArchiveVersion(file).text, "4.5.6");
  // Continues from the current position, so it has to return everything from byte 5 on, even
  // though the version was read in between.
  auto [rest, rerr] = sys::ReadAll(file);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), bytes.substr(sizeof first));
}

}  // namespace
