// The patch generator: every patch it makes turns the old content into the
// new one, through the client's applier and through Debian's bspatch.
#include "bsdiff/bsdiff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bspatch/bspatch.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/special_files.h"
#include "sys/file.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

sys::Bytes Make(const std::string& oldContent, const std::string& newContent,
                std::uint64_t partSize = bsdiff::kDefaultPartSize, unsigned threads = 0) {
  auto [patch, err] =
      bsdiff::MakePatch(reinterpret_cast<const std::uint8_t*>(oldContent.data()), oldContent.size(),
                        reinterpret_cast<const std::uint8_t*>(newContent.data()), newContent.size(),
                        partSize, threads);
  EXPECT_FALSE(err) << err.message();
  return patch;
}

// Applies with the client's applier; "" and the content, or the error.
std::string Apply(const ScratchDir& dir, const std::string& oldContent, const sys::Bytes& patch,
                  std::string& err) {
  WriteFileBytes(dir / "old", oldContent);
  WriteFileBytes(dir / "patch", std::string(patch.begin(), patch.end()));
  {
    auto [o, oerr] = sys::File::OpenRead(dir / "old");
    auto [n, nerr] = sys::File::CreateTruncate(dir / "new");
    auto [p, perr] = sys::File::OpenRead(dir / "patch");
    EXPECT_FALSE(oerr || nerr || perr);
    sys::Error e = bspatch::Apply(o, n, p);
    err = e ? e.message() : "";
  }
  return ReadFileBytes(dir / "new");
}

// Deterministic bytes that look like nothing.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// A copy with one byte changed every `every` bytes.
std::string Sprinkle(std::string s, std::size_t every, std::size_t phase) {
  for (std::size_t i = phase % every; i < s.size(); i += every)
    s[i] = static_cast<char>(s[i] ^ 0x5a);
  return s;
}

std::string Records(std::size_t count, std::size_t step) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    s += "{\"id\":" + std::to_string(100000 + i * step) + ",\"kind\":\"entry\",\"flags\":[1,2]}\n";
  }
  return s;
}

// Machine code whose addresses moved: instructions of a two-byte opcode
// and a four-byte displacement, the displacements from `from` on moved by
// `shift`, so that most matches are a few bytes long.
std::string Code(std::size_t count, std::size_t from, std::uint32_t shift) {
  static const char kOpcodes[][3] = {"\x48\x8b", "\x48\x8d", "\xe8\x90", "\x0f\x84"};
  std::string s;
  std::uint32_t seed = 19;
  for (std::size_t i = 0; i < count; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    s.append(kOpcodes[seed >> 30], 2);
    std::uint32_t d = (seed & 0xfffff) + (i >= from ? shift : 0);
    for (int b = 0; b < 4; ++b) s += static_cast<char>(d >> (8 * b));
  }
  return s;
}

struct Pair {
  const char* name;
  std::string oldContent, newContent;
};

// The edge cases, ordinary edits, and small forms of the inputs that make
// the classic match search quadratic.
std::vector<Pair> Pairs() {
  const std::string text = Noise(200000, 7);
  std::string edited = text;
  edited.replace(1000, 50, Noise(80, 9));
  edited.insert(150000, "inserted bytes");
  edited.erase(90000, 3000);
  const std::string block = Noise(16384, 11);
  std::string oldBlocks, newBlocks;
  for (std::size_t i = 0; i < 24; ++i) {
    oldBlocks += Sprinkle(block, 1024, i * 7);
    newBlocks += Sprinkle(block, 1024, i * 13 + 3);
  }
  const std::string periodic = Sprinkle(Records(6000, 1).substr(0, 48) + Noise(952, 3), 997, 0);
  std::string longPeriodic;
  for (int i = 0; i < 300; ++i) longPeriodic += periodic;
  return {
      {"both empty", "", ""},
      {"empty old", "", text.substr(0, 5000)},
      {"empty new", text.substr(0, 5000), ""},
      {"identical", text, text},
      {"one byte to one byte", "a", "b"},
      {"one byte old", "x", text.substr(0, 3000)},
      {"one byte new", text.substr(0, 3000), "x"},
      {"edited", text, edited},
      {"unrelated", Noise(30000, 1), Noise(40000, 2)},
      {"blocks differing in a few bytes", oldBlocks, newBlocks},
      {"repeated records", Records(8000, 1), Records(8000, 2)},
      {"zero runs", std::string(300000, '\0') + text.substr(0, 4000) + std::string(90000, '\0'),
       std::string(100000, '\0') + text.substr(0, 4000) + std::string(400000, '\0')},
      {"shifted by one", longPeriodic, "s" + longPeriodic},
      {"code whose addresses moved", Code(20000, 0, 0),
       Code(6000, 0, 0) + text.substr(0, 700) + Code(20000, 6000, 712).substr(36000)},
  };
}

// Whole, and in parts small enough that every pair is cut many times (the
// large files' parts meet the same boundaries).
const std::uint64_t kPartSizes[] = {bsdiff::kDefaultPartSize, 4093};

TEST(MakePatch, RoundTripsThroughTheClientsApplier) {
  for (std::uint64_t partSize : kPartSizes)
    for (const Pair& p : Pairs()) {
      SCOPED_TRACE(std::string(p.name) + ", parts of " + std::to_string(partSize));
      ScratchDir dir;
      sys::Bytes patch = Make(p.oldContent, p.newContent, partSize);
      ASSERT_GE(patch.size(), 32u);
      EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "BSDIFF40");
      std::string err;
      std::string got = Apply(dir, p.oldContent, patch, err);
      EXPECT_EQ(err, "");
      EXPECT_TRUE(got == p.newContent) << "size " << got.size() << " for " << p.newContent.size();
    }
}

// Debian's bspatch is the other reader of the format.
TEST(MakePatch, RoundTripsThroughDebiansBspatch) {
#ifdef _WIN32
  GTEST_SKIP() << "Debian's bspatch runs on Linux";
#else
  const std::string bspatch = testing_support::RequiredEnv("KAVREL_BSPATCH");
  for (std::uint64_t partSize : kPartSizes)
    for (const Pair& p : Pairs()) {
      SCOPED_TRACE(std::string(p.name) + ", parts of " + std::to_string(partSize));
      ScratchDir dir;
      sys::Bytes patch = Make(p.oldContent, p.newContent, partSize);
      WriteFileBytes(dir / "old", p.oldContent);
      WriteFileBytes(dir / "patch", std::string(patch.begin(), patch.end()));
      auto r = testing_support::RunProgram(bspatch, {dir / "old", dir / "new", dir / "patch"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ReadFileBytes(dir / "new") == p.newContent);
    }
#endif
}

// The parts are scanned and their entries chosen on as many threads as
// there are; the patch must not depend on how many that is.
TEST(MakePatch, SamePatchOnOneAndTwoThreads) {
#if defined(_WIN32) && !defined(_WIN64)
  GTEST_SKIP() << "32-bit Wine under qemu-user cannot run two threads at once; win64 runs this";
#endif
  for (std::uint64_t partSize : kPartSizes)
    for (const Pair& p : Pairs()) {
      SCOPED_TRACE(std::string(p.name) + ", parts of " + std::to_string(partSize));
      sys::Bytes one = Make(p.oldContent, p.newContent, partSize, 1);
      EXPECT_TRUE(Make(p.oldContent, p.newContent, partSize, 2) == one);
      EXPECT_TRUE(Make(p.oldContent, p.newContent, partSize, 3) == one);
    }
}

// Text in words of one vocabulary.
std::string Words(std::size_t count, std::uint32_t seed) {
  static const char* const kWords[] = {
      "function", "return",  "const", "undefined", "this.",  "prototype", "length",
      "=== ",     "typeof ", "value", "options",   "export", "require(",  "module",
      "{",        "}",       "(",     ")",         ";\n",    ", ",        "node"};
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    s += kWords[seed % (sizeof kWords / sizeof kWords[0])];
    s += ' ';
  }
  return s;
}

// Against an old file that shares only its vocabulary, the short matches
// the scan finds cost more as control entries and differences than their
// bytes as literals: the patch must come out no larger than one that
// holds the new content as literals alone (made against an empty old file).
TEST(MakePatch, ShortMatchesThatDoNotPayBecomeLiterals) {
  const std::string oldContent = Words(60000, 1), newContent = Words(60000, 2);
  sys::Bytes literals = Make("", newContent);
  sys::Bytes patch = Make(oldContent, newContent);
  EXPECT_LE(patch.size(), literals.size() + literals.size() / 100)
      << "literals alone: " << literals.size();
  ScratchDir dir;
  std::string err;
  EXPECT_TRUE(Apply(dir, oldContent, patch, err) == newContent) << err;
}

// Sizes and positions beyond 32 bits: a new content of 4 GiB + 3 zero bytes
// (untouched zeroed pages cost no memory) against a small old one. The
// applier writes to the null device; it succeeds only when the control
// entries cover exactly the new size and every block decodes.
TEST(MakePatch, NewContentBeyond4GiB) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process cannot hold 4 GiB";
#ifdef _WIN32
  GTEST_SKIP() << "minutes under Wine; the sizes are the same code on every target";
#endif
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "minutes under ASan; the plain native build runs it";
#endif
  const std::uint64_t size = (std::uint64_t{4} << 30) + 3;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> zeros(
      static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1)), &std::free);
  ASSERT_TRUE(zeros);
  const std::string oldContent = std::string(65536, '\0') + "tail";
  auto [patch, err] = bsdiff::MakePatch(reinterpret_cast<const std::uint8_t*>(oldContent.data()),
                                        oldContent.size(), zeros.get(), size);
  ASSERT_FALSE(err) << err.message();
  zeros.reset();
  // The header's new size, little-endian.
  std::uint64_t newSize = 0;
  for (int i = 7; i >= 0; --i) newSize = newSize << 8 | patch[24 + i];
  EXPECT_EQ(newSize, size);

  ScratchDir dir;
  WriteFileBytes(dir / "old", oldContent);
  WriteFileBytes(dir / "patch", std::string(patch.begin(), patch.end()));
  auto [o, oerr] = sys::File::OpenRead(dir / "old");
  auto [n, nerr] = sys::File::CreateTruncate(testing_support::NullDevice());
  auto [p, perr] = sys::File::OpenRead(dir / "patch");
  ASSERT_FALSE(oerr || nerr || perr);
  sys::Error applied = bspatch::Apply(o, n, p);
  EXPECT_FALSE(applied) << applied.message();
}

}  // namespace
