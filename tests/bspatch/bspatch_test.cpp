/*
 * Builds bsdiff patches piece by piece, applies them to files on disk with bspatch::Apply and
 * compares the error text and the new file's content. Numbers and triples are encoded first,
 * blocks are compressed with bzip2, and a header with the stored lengths goes in front; broken
 * blocks can be put in uncompressed or cut. Patches held in memory are written to a scratch folder
 * and then take the same path as the fixture files: open, apply, close, read back. The content is
 * read back after a failure too, because a failed apply must leave the new file empty.
 */
#include "bspatch/bspatch.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "sys/file.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// ---- Building patches -------------------------------------------------------

// Sign-magnitude little-endian 64-bit number, as bsdiff writes them.
std::string Num(std::int64_t v) {
  // The negation is done unsigned, because -v overflows for INT64_MIN. For example -5 gives
  // magnitude 5 and the bytes 05 00 00 00 00 00 00 80. INT64_MIN has no encoding of its own: its
  // magnitude 2^63 is just the sign bit, so it comes out as negative zero.
  std::uint64_t m =
      v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((m >> (8 * i)) & 0xff);
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

// Zero magnitude with the sign bit set.
const std::string kNegativeZero = std::string(7, '\0') + std::string(1, '\x80');

// Returns a complete bzip2 stream. Empty data gives a valid stream too, which is not the same as a
// block of zero bytes; the cases use both.
std::string Bz(const std::string& data) {
  // Data that does not shrink comes out longer than it went in, so the buffer has 1% and 600 bytes
  // to spare.
  std::vector<char> out(data.size() + data.size() / 100 + 600);
  unsigned outLen = static_cast<unsigned>(out.size());
  // The library takes its source as a non-const pointer, hence the copy.
  std::string in = data;
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &outLen, in.data(),
                                    static_cast<unsigned>(in.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  // outLen went in as the capacity and came back as the length written, so the unused tail is
  // dropped.
  return std::string(out.data(), outLen);
}

// One step of applying: add bytes from the diff block onto old bytes, copy bytes from the extra
// block, then move the old position by seek. The add has already moved that position. With old
// "0123456789" and zero diff bytes, (3, 1, 4) gives "012" and one extra byte and goes from 0 to 3
// to 7; (2, 0, -9) gives "78" and goes from 9 back to 0.
std::string Triple(std::int64_t add, std::int64_t copy, std::int64_t seek) {
  return Num(add) + Num(copy) + Num(seek);
}

// Takes encoded numbers, not integers, so that a case can store a negative zero. The result is 8 +
// 3 * 8 = 32 bytes long.
std::string Header(const std::string& ctrlLen, const std::string& diffLen,
                   const std::string& newSize) {
  return "BSDIFF40" + ctrlLen + diffLen + newSize;
}

// A patch from raw (already compressed, or deliberately broken) blocks.
std::string RawPatch(const std::string& ctrl, const std::string& diff, const std::string& extra,
                     std::int64_t newSize) {
  // The stored lengths are those of the blocks as given, that is, compressed. The extra block has
  // no length in the header; it is whatever follows the diff block.
  return Header(Num(static_cast<std::int64_t>(ctrl.size())),
                Num(static_cast<std::int64_t>(diff.size())), Num(newSize)) +
         ctrl + diff + extra;
}

// A well-formed patch from plain blocks.
std::string Patch(const std::string& ctrl, const std::string& diff, const std::string& extra,
                  std::int64_t newSize) {
  // newSize is not derived from the blocks, so a case can make the two disagree.
  return RawPatch(Bz(ctrl), Bz(diff), Bz(extra), newSize);
}

// ---- Applying ---------------------------------------------------------------

struct Outcome {
  std::string err;  // "" on success
  std::string content;
};

// CreateTruncate empties newPath before Apply runs.
Outcome ApplyFiles(const std::string& oldPath, const std::string& patchPath,
                   const std::string& newPath) {
  auto [oldFile, oerr] = sys::File::OpenRead(oldPath);
  EXPECT_FALSE(oerr) << oerr.message();
  auto [newFile, nerr] = sys::File::CreateTruncate(newPath);
  EXPECT_FALSE(nerr) << nerr.message();
  auto [patchFile, perr] = sys::File::OpenRead(patchPath);
  EXPECT_FALSE(perr) << perr.message();
  sys::Error err = bspatch::Apply(oldFile, newFile, patchFile);
  // An Error converts to true on failure, so a close that fails is reported as well. The new file
  // has to be closed before it is read back below.
  EXPECT_FALSE(patchFile.Close());
  EXPECT_FALSE(newFile.Close());
  EXPECT_FALSE(oldFile.Close());
  return {err ? err.message() : "", ReadFileBytes(newPath)};
}

// Each call has a scratch folder of its own, so no case sees the files of another.
Outcome ApplyBytes(const std::string& oldContent, const std::string& patch) {
  ScratchDir dir;
  WriteFileBytes(dir / "old", oldContent);
  WriteFileBytes(dir / "patch", patch);
  // A stale new file must be gone whatever happens.
  WriteFileBytes(dir / "new", "stale content");
  return ApplyFiles(dir / "old", dir / "patch", dir / "new");
}

// ---- Patches made by bsdiff from real file pairs ---------------------------

class RealPairs : public ::testing::TestWithParam<const char*> {};

// Each parameter stands for three files in the fixture folder: the old file, the new one and the
// patch between them.
TEST_P(RealPairs, GivesTheNewFileByteForByte) {
  std::string dir = testing_support::RequiredEnv("KC_BSPATCH_FIXTURES");
  std::string base = dir + "/" + GetParam();
  std::string expected = ReadFileBytes(base + ".new");
  ScratchDir scratch;
  Outcome got = ApplyFiles(base + ".old", base + ".patch", scratch / "out");
  ASSERT_EQ(got.err, "");
  EXPECT_EQ(got.content.size(), expected.size());
  // Compared as a bool, so that a mismatch does not print two whole files.
  EXPECT_TRUE(got.content == expected) << "content differs";
  // The inputs are only read.
  EXPECT_EQ(ReadFileBytes(base + ".new"), expected);
}

INSTANTIATE_TEST_SUITE_P(Bsdiff, RealPairs,
                         ::testing::Values("ls-dir", "cp-mv", "edited", "tiny-old", "tiny-new"),
                         [](const auto& p) {
                           // Test names may not contain a dash, so "ls-dir" becomes "ls_dir".
                           std::string n = p.param;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

// ---- Crafted patches --------------------------------------------------------

struct Case {
  const char* name;
  std::string oldContent;
  std::string patch;
  std::string err;      // "" for success
  std::string content;  // the new file on success; empty after any failure
};

// Strings that contain zero bytes are given with their length, since a plain literal would end at
// the first one.
std::vector<Case> Cases() {
  // A whole header with three zeros. Cases cut it to 20 of its 32 bytes, or replace its first 8 to
  // get a wrong magic.
  const std::string hdr0 = Header(Num(0), Num(0), Num(0));
  const std::string ctrlAB = Bz(Triple(2, 0, 0));
  const std::string notBz = "this is not bzip2 data";
  // A valid stream cut short: its end-of-stream marker and more are missing.
  const std::string bigCtrl = Bz(Triple(1, 0, 0) + Triple(1, 0, 0));
  // Half of the stream keeps the bzip2 start, so the failure is a stream that ends early and not
  // data that is no bzip2.
  const std::string cutCtrl = bigCtrl.substr(0, bigCtrl.size() / 2);
  const std::string diff4 = Bz(std::string(4, '\0'));
  const std::string cutDiff = diff4.substr(0, diff4.size() / 2);
  const std::string extra4 = Bz("abcd");
  const std::string cutExtra = extra4.substr(0, extra4.size() / 2);
  // Diff bytes of zero leave the old bytes unchanged.
  const std::string z2(2, '\0');

  // The texts tell failures apart. "EOF" means that the next piece has no bytes at all,
  // "unexpected EOF" that it starts and breaks off: an empty patch against 20 bytes of header, or
  // a control block ending after a triple against one ending inside it. A control block of zero
  // stored bytes is "unexpected EOF" too, as it lacks even an empty bzip2 stream. Diff and extra
  // blocks that end early or don't decompress are a corrupt patch instead.
  return {
      // Header and stored blocks.
      {"HeaderOnlyGivesEmptyFile", "old", hdr0, "", ""},
      {"EmptyPatchIsEndOfInput", "old", "", "EOF", ""},
      {"ShortHeaderIsEndOfInput", "old", hdr0.substr(0, 20), "unexpected EOF", ""},
      {"WrongMagic", "old", "BSDIFF41" + hdr0.substr(8), bspatch::kCorruptPatch, ""},
      {"NegativeControlLength", "old", Header(Num(-1), Num(0), Num(0)), bspatch::kCorruptPatch, ""},
      {"NegativeDiffLength", "old", Header(Num(0), Num(-5), Num(0)), bspatch::kCorruptPatch, ""},
      {"NegativeNewSize", "old", Header(Num(0), Num(0), Num(-1)), bspatch::kCorruptPatch, ""},
      {"NegativeZeroIsZero", "old", Header(kNegativeZero, kNegativeZero, kNegativeZero), "", ""},
      {"NegativeZeroNewSizeWithBlocks", "ab",
       Header(Num(static_cast<std::int64_t>(ctrlAB.size())), Num(0), kNegativeZero) + ctrlAB, "",
       ""},
      // New size 0: nothing is decompressed, but the stored blocks must be there.
      {"NewSizeZeroNeverDecompresses", "old",
       Header(Num(static_cast<std::int64_t>(notBz.size())), Num(3), Num(0)) + notBz + "xyz", "",
       ""},
      {"NewSizeZeroMissingControlBlock", "old", Header(Num(10), Num(0), Num(0)), "EOF", ""},
      {"NewSizeZeroShortControlBlock", "old", Header(Num(10), Num(0), Num(0)) + "12345",
       "unexpected EOF", ""},
      {"NewSizeZeroShortDiffBlock", "old", Header(Num(2), Num(10), Num(0)) + "12" + "34",
       "unexpected EOF", ""},
      {"NewSizeZeroMissingDiffBlock", "old", Header(Num(2), Num(10), Num(0)) + "12", "EOF", ""},
      {"HugeStoredLengthIsEndOfInput", "old",
       Header(Num(std::int64_t{1} << 62), Num(0), Num(1)) + "abc", "unexpected EOF", ""},
      {"HugeNewSizeRefusedUpFront", "old", Header(Num(0), Num(0), Num(std::int64_t{1} << 62)),
       "new file of 4611686018427387904 bytes is too large to hold in memory", ""},

      // Applying: add, copy and seek.
      {"AddsOldBytesModulo256", "\x01\xff\x10",
       Patch(Triple(3, 2, 0), std::string("\x02\x02\x00", 3), "XY", 5), "",
       std::string("\x03\x01\x10XY", 5)},
      {"EmptyOldFile", "", Patch(Triple(2, 3, 0), "ab", "cde", 5), "", "abcde"},
      {"SeekBackAndForth", "0123456789",
       Patch(Triple(3, 1, 4) + Triple(2, 0, -9) + Triple(3, 0, 0), std::string(8, '\0'), "-", 9),
       "", "012-78012"},
      // Old positions before the start and past the end leave the diff bytes as they are.
      {"SeekBeforeOldStart", "abc",
       Patch(Triple(0, 0, -2) + Triple(5, 0, 0), "\x01\x01\x01\x01\x01", "", 5), "",
       "\x01\x01"
       "bcd"},
      {"SeekPastOldEnd", "abc", Patch(Triple(0, 0, 2) + Triple(3, 0, 0), "\x01\x01\x01", "", 3), "",
       "d\x01\x01"},
      {"SeekFarOutside", "abc",
       Patch(Triple(0, 0, -(std::int64_t{1} << 62)) + Triple(3, 0, (std::int64_t{1} << 62) + 100) +
                 Triple(3, 0, 0),
             "XYZxyz", "", 6),
       "", "XYZxyz"},
      {"OldPositionOverflow", "abc",
       Patch(Triple(0, 0, -INT64_MAX) + Triple(0, 0, -INT64_MAX) + Triple(1, 0, 0), "X", "", 1),
       bspatch::kCorruptPatch, ""},
      {"LeftoverDataIgnored", "ab",
       Patch(Triple(2, 1, 0) + Triple(5, 5, 5), std::string(2, '\0') + "more", "!rest", 3), "",
       "ab!"},

      // Control triples that break the format.
      {"NegativeAddLength", "abc", Patch(Triple(-1, 0, 0), "", "", 3), bspatch::kCorruptPatch, ""},
      {"NegativeCopyLength", "abc", Patch(Triple(1, -1, 0), "x", "", 3), bspatch::kCorruptPatch,
       ""},
      {"AddPastNewSize", "abc", Patch(Triple(4, 0, 0), "xxxx", "", 3), bspatch::kCorruptPatch, ""},
      {"CopyPastNewSize", "abc", Patch(Triple(1, 3, 0), "x", "yyy", 3), bspatch::kCorruptPatch, ""},
      // Lengths whose sum with the position wraps a 32-bit size_t to a small value.
      {"AddLengthWrapsIn32Bits", "abc",
       Patch(Triple(2, 0, 0) + Triple(0xffffffff, 0, 0), z2, "", 3), bspatch::kCorruptPatch, ""},
      {"CopyLengthWrapsIn32Bits", "abc", Patch(Triple(1, 0xffffffff, 0), "x", "", 3),
       bspatch::kCorruptPatch, ""},

      // The control block: its own failures, not "corrupt patch".
      {"ControlBlockEndsAtTriple", "ab", Patch(Triple(1, 0, 0), z2, "", 2), "EOF", ""},
      {"ControlBlockEndsInTriple", "ab", Patch(Triple(1, 0, 0) + "12345", z2, "", 2),
       "unexpected EOF", ""},
      {"ControlBlockCutShort", "ab", RawPatch(cutCtrl, Bz(z2), Bz(""), 2), "unexpected EOF", ""},
      {"ControlBlockEmpty", "ab", RawPatch("", Bz(z2), Bz(""), 2), "unexpected EOF", ""},
      {"ControlBlockNotBzip2", "ab", RawPatch(notBz, Bz(z2), Bz(""), 2), "bzip2 data invalid", ""},

      // Diff and extra blocks that end early or are broken.
      {"DiffBlockEndsEarly", "abcd", Patch(Triple(4, 0, 0), z2, "", 4), bspatch::kCorruptPatch, ""},
      {"DiffBlockCutShort", "abcd", RawPatch(Bz(Triple(4, 0, 0)), cutDiff, Bz(""), 4),
       bspatch::kCorruptPatch, ""},
      {"DiffBlockNotBzip2", "abcd", RawPatch(Bz(Triple(4, 0, 0)), notBz, Bz(""), 4),
       bspatch::kCorruptPatch, ""},
      {"ExtraBlockEndsEarly", "", Patch(Triple(0, 4, 0), "", "ab", 4), bspatch::kCorruptPatch, ""},
      {"ExtraBlockMissing", "", RawPatch(Bz(Triple(0, 4, 0)), Bz(""), "", 4),
       bspatch::kCorruptPatch, ""},
      {"ExtraBlockCutShort", "", RawPatch(Bz(Triple(0, 4, 0)), Bz(""), cutExtra, 4),
       bspatch::kCorruptPatch, ""},
      {"ExtraBlockNotBzip2", "", RawPatch(Bz(Triple(0, 4, 0)), Bz(""), notBz, 4),
       bspatch::kCorruptPatch, ""},
  };
}

// The content is compared for failures as well: ApplyBytes starts with a stale new file, and
// nothing of it or of a partial result may remain.
TEST(Apply, CraftedPatches) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Outcome got = ApplyBytes(c.oldContent, c.patch);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.content, c.content);
  }
}

// Sizes from 2 GiB up cannot be held by a 32-bit process; 4 GiB + 3 would
// be 3 in a 32-bit size_t.
constexpr std::uint64_t kSizesBeyond32BitMemory[] = {std::uint64_t{2} << 30, std::uint64_t{3} << 30,
                                                     (std::uint64_t{4} << 30) - 1,
                                                     (std::uint64_t{4} << 30) + 3};

TEST(Apply, HugeNewSizeRefusedOn32Bit) {
  if (sizeof(void*) > 4) GTEST_SKIP() << "a 64-bit process can hold these sizes";
  for (std::uint64_t size : kSizesBeyond32BitMemory) {
    SCOPED_TRACE(size);
    // The patch is a header and nothing else, so the size is all there is to refuse.
    Outcome got = ApplyBytes("old", Header(Num(0), Num(0), Num(static_cast<std::int64_t>(size))));
    EXPECT_EQ(got.err,
              "new file of " + std::to_string(size) + " bytes is too large to hold in memory");
    EXPECT_EQ(got.content, "");
  }
}

// A sparse old file; a reader that took its size modulo 2^32 would read
// just "abc" and apply the patch.
TEST(Apply, HugeOldFileRefusedOn32Bit) {
  if (sizeof(void*) > 4) GTEST_SKIP() << "a 64-bit process can hold these sizes";
  for (std::uint64_t size : kSizesBeyond32BitMemory) {
    SCOPED_TRACE(size);
    ScratchDir dir;
    WriteFileBytes(dir / "old", "abc");
    testing_support::ExtendSparse(dir / "old", size);
    // The patch fits the first three bytes: applied to "abc" alone it would succeed and give
    // "bcd".
    WriteFileBytes(dir / "patch", Patch(Triple(3, 0, 0), std::string(3, '\x01'), "", 3));
    // ApplyBytes would need the old content as a string, which a 32-bit process cannot hold at
    // these sizes.
    Outcome got = ApplyFiles(dir / "old", dir / "patch", dir / "new");
    EXPECT_EQ(got.err,
              "old file of " + std::to_string(size) + " bytes is too large to hold in memory");
    EXPECT_EQ(got.content, "");
  }
}

// Data spread over many bzip2 blocks, long add runs and a long extra run.
TEST(Apply, LargeRunsAcrossBzip2Blocks) {
  std::string oldContent(3'000'000, '\0');
  for (std::size_t i = 0; i < oldContent.size(); ++i) {
    // Bytes computed from their index, so that reading at a wrong old position shows in the
    // result.
    oldContent[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  std::string diff(2'500'000, '\0');
  // Every 997th old byte is raised by one and the others are kept.
  for (std::size_t i = 0; i < diff.size(); i += 997) diff[i] = 1;
  std::string extra(1'200'000, '\0');
  for (std::size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<char>(i * 7);
  // The first triple leaves the old position at 2,000,000 - 1,500,000 = 500,000, so the second add
  // reads old bytes that were used before. The new size is 2,000,000 + 1,200,000 + 500,000 =
  // 3,700,000.
  std::string patch = Patch(Triple(2'000'000, 1'200'000, -1'500'000) + Triple(500'000, 0, 0), diff,
                            extra, 3'700'000);

  std::string expected;
  for (std::size_t i = 0; i < 2'000'000; ++i) {
    // The cast keeps the low 8 bits, the same sum modulo 256 that applying makes.
    expected += static_cast<char>(oldContent[i] + diff[i]);
  }
  expected += extra;
  for (std::size_t i = 0; i < 500'000; ++i) {
    // The old position has gone back to 500,000, while the diff block goes on at 2,000,000: seek
    // moves the old position and nothing else.
    expected += static_cast<char>(oldContent[500'000 + i] + diff[2'000'000 + i]);
  }
  Outcome got = ApplyBytes(oldContent, patch);
  ASSERT_EQ(got.err, "");
  EXPECT_TRUE(got.content == expected);
}

// Incompressible diff and extra data: the stored diff block spans many
// pages, which are given back while the stream is still being read, across
// bzip2 blocks and across control triples.
TEST(Apply, IncompressibleBlocksAcrossManyTriples) {
  // A xorshift generator with a fixed start, so each run gets the same data. The state must not be
  // zero, because shifts and xors would keep it there.
  std::uint32_t state = 2463534242u;
  // The state is captured by reference, so each call continues the sequence and the three strings
  // differ.
  auto noise = [&state](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state >> 24);
    }
    return s;
  };
  const std::string oldContent = noise(1'500'000);
  const std::string diff = noise(1'200'000);
  const std::string extra = noise(300'000);
  std::string ctrl, expected;
  std::size_t diffAt = 0, extraAt = 0, oldAt = 0;
  // The eight rounds use up both blocks exactly: 8 * 150,000 = 1,200,000 diff bytes and 8 * 37,500
  // = 300,000 extra bytes. The last add starts at old position 7 * 170,000 = 1,190,000 and ends at
  // 1,340,000, still inside the old content.
  for (int i = 0; i < 8; ++i) {
    const std::size_t add = 150'000, copy = 37'500;
    ctrl += Triple(add, copy, 20'000);
    for (std::size_t j = 0; j < add; ++j) {
      expected += static_cast<char>(oldContent[oldAt + j] + diff[diffAt + j]);
    }
    expected += extra.substr(extraAt, copy);
    diffAt += add;
    extraAt += copy;
    // Follows the add and the seek of the triple above; the three positions move independently.
    oldAt += add + 20'000;
  }
  Outcome got = ApplyBytes(oldContent, Patch(ctrl, diff, extra, expected.size()));
  ASSERT_EQ(got.err, "");
  EXPECT_TRUE(got.content == expected);
}

#ifndef _WIN32
// The patch itself is good and would give "bcd", so the write is the one step that can fail.
TEST(Apply, WriteFailureIsReported) {
  ScratchDir dir;
  WriteFileBytes(dir / "old", "abc");
  WriteFileBytes(dir / "patch", Patch(Triple(3, 0, 0), "\x01\x01\x01", "", 3));
  auto [oldFile, oerr] = sys::File::OpenRead(dir / "old");
  ASSERT_FALSE(oerr);
  // /dev/full can be opened like a file, but writing to it fails with ENOSPC.
  auto [newFile, nerr] = sys::File::CreateTruncate("/dev/full");
  ASSERT_FALSE(nerr) << nerr.message();
  auto [patchFile, perr] = sys::File::OpenRead(dir / "patch");
  ASSERT_FALSE(perr);
  sys::Error err = bspatch::Apply(oldFile, newFile, patchFile);
  // The message names the operation and the path before the system's own text.
  EXPECT_EQ(err.message(), "write /dev/full: No space left on device");
}
#endif

}  // namespace
