#include "bspatch/bspatch.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "sys/memory.h"

namespace bspatch {
namespace {

using std::uint64_t;
using std::uint8_t;

constexpr std::size_t kHeaderSize = 32;
constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

// A malloc'ed buffer: allocation failure is an error value here, never an
// exception, and calloc hands large zeroed buffers out as untouched pages.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

sys::Error tooLarge(uint64_t n, const char* what) {
  return sys::Error(std::string(what) + " of " + std::to_string(n) +
                    " bytes is too large to hold in memory");
}

// Refuses a size before anything is allocated for it. Beyond the general
// address-space rule, 64-bit hosts give a process at most 2^47 bytes of user
// address space (x86-64, ARM64); asking an allocator for more only trips it.
sys::Error checkSize(uint64_t n, const char* what) {
  if (auto err = sys::CheckFitsInMemory(n, what)) return err;
  if (n > (uint64_t{1} << 47)) return tooLarge(n, what);
  return {};
}

// n bytes, zeroed or not; a null buffer for n == 0.
sys::Error allocate(uint64_t n, bool zeroed, const char* what, Buffer& out) {
  if (auto err = checkSize(n, what)) return err;
  out.reset();
  if (n == 0) return {};
  auto size = static_cast<std::size_t>(n);
  out.reset(static_cast<uint8_t*>(zeroed ? std::calloc(size, 1) : std::malloc(size)));
  if (!out) return tooLarge(n, what);
  return {};
}

sys::Error grow(Buffer& buf, uint64_t n, const char* what) {
  if (auto err = checkSize(n, what)) return err;
  void* p = std::realloc(buf.get(), static_cast<std::size_t>(n));
  if (!p) return tooLarge(n, what);
  buf.release();
  buf.reset(static_cast<uint8_t*>(p));
  return {};
}

// Sign-magnitude, little-endian 64-bit number: the top bit of the last byte
// is the sign. Magnitudes are below 2^63, so every value fits an int64_t.
std::int64_t readNumber(const uint8_t* b) {
  uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | b[i];
  bool negative = (m >> 63) != 0;
  m &= ~(uint64_t{1} << 63);
  return negative ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
}

// Reads a stored block of n bytes into memory. The buffer is never made
// larger than the whole patch file, so a header that lies about the length
// cannot make us allocate it; a short file gives the same end-of-input
// failure as reading n bytes directly would.
sys::Error readStored(sys::File& f, uint64_t n, uint64_t patchSize, Buffer& out) {
  const char* what = "patch block";
  if (n <= patchSize) {
    if (auto err = allocate(n, false, what, out)) return err;
    return sys::ReadFull(f, out.get(), static_cast<std::size_t>(n));
  }
  // Longer than the file was when we looked: this fails unless the file grew.
  uint64_t have = patchSize + 1;
  if (auto err = allocate(have, false, what, out)) return err;
  if (auto err = sys::ReadFull(f, out.get(), static_cast<std::size_t>(have))) return err;
  while (have < n) {
    uint64_t next = std::min(n, have * 2);
    if (auto err = grow(out, next, what)) return err;
    for (; have < next;) {
      auto chunk = static_cast<std::size_t>(std::min<uint64_t>(next - have, INT_MAX));
      auto [k, err] = f.Read(out.get() + have, chunk);
      if (err) return err;
      if (k == 0) return sys::Error("unexpected EOF");
      have += k;
    }
  }
  return {};
}

// Reads everything from the old file's position to its end.
sys::Error readOld(sys::File& f, Buffer& out, uint64_t& len) {
  const char* what = "old file";
  auto [size, serr] = f.Size();
  if (serr) return serr;
  if (auto err = allocate(size, false, what, out)) return err;
  uint64_t cap = size;
  len = 0;
  for (;;) {
    if (len == cap) {
      // The file may have grown since we asked for its size.
      uint8_t probe[4096];
      auto [k, err] = f.Read(probe, sizeof probe);
      if (err) return err;
      if (k == 0) return {};
      uint64_t need = std::max<uint64_t>(cap * 2, cap + k);
      if (auto gerr = grow(out, need, what)) return gerr;
      cap = need;
      std::memcpy(out.get() + len, probe, k);
      len += k;
      continue;
    }
    auto chunk = static_cast<std::size_t>(std::min<uint64_t>(cap - len, INT_MAX));
    auto [k, err] = f.Read(out.get() + len, chunk);
    if (err) return err;
    if (k == 0) return {};
    len += k;
  }
}

// One bzip2 stream, read from a stored block in memory or straight from a
// file.
class BzReader {
 public:
  enum class Status {
    kOk,         // all bytes asked for
    kStreamEnd,  // the stream ended first
    kInputEnd,   // the input ended before the stream did
    kBadData,    // not valid bzip2
    kNoMemory,
    kReadFailed,  // the file could not be read: readError()
  };

  // Takes the stored block: its pages go back to the system as the stream
  // consumes them, so the blocks cost little by the time the new content
  // is whole.
  BzReader(Buffer block, uint64_t len)
      : block_(std::move(block)),
        blockLen_(static_cast<std::size_t>(len)),
        mem_(block_.get()),
        memLeft_(len) {}
  explicit BzReader(sys::File* file) : file_(file) {}
  ~BzReader() { finish(); }
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;

  // Decompresses up to n bytes into dst; got tells how many arrived.
  Status Read(uint8_t* dst, uint64_t n, uint64_t& got) {
    got = 0;
    if (n == 0) return Status::kOk;
    if (ended_) return Status::kStreamEnd;
    if (!started_) {
      // Deferred so that a patch whose loop never runs decompresses nothing.
      int rc = BZ2_bzDecompressInit(&s_, 0, 0);
      if (rc != BZ_OK) return rc == BZ_MEM_ERROR ? Status::kNoMemory : Status::kBadData;
      started_ = true;
    }
    while (got < n) {
      if (s_.avail_in == 0 && !inputDone_) {
        if (Status st = refill(); st != Status::kOk) return st;
      }
      auto want = static_cast<unsigned>(std::min<uint64_t>(n - got, UINT_MAX / 2));
      unsigned inBefore = s_.avail_in;
      s_.next_out = reinterpret_cast<char*>(dst + got);
      s_.avail_out = want;
      int rc = BZ2_bzDecompress(&s_);
      unsigned produced = want - s_.avail_out;
      got += produced;
      if (rc == BZ_STREAM_END) {
        // What follows the stream is never read; the decompressor's own
        // buffers (up to 3.6 MB for 900k blocks) go too.
        ended_ = true;
        finish();
        if (block_) discardBlockUpTo(blockLen_, true);
        return got == n ? Status::kOk : Status::kStreamEnd;
      }
      if (block_) {
        discardBlockUpTo(
            static_cast<std::size_t>(reinterpret_cast<uint8_t*>(s_.next_in) - block_.get()), false);
      }
      if (rc == BZ_MEM_ERROR) return Status::kNoMemory;
      if (rc != BZ_OK) return Status::kBadData;
      if (produced == 0 && s_.avail_in == inBefore && (inputDone_ || s_.avail_in != 0)) {
        // No progress is possible: either the input is used up or the
        // decompressor refuses what it has.
        return s_.avail_in == 0 ? Status::kInputEnd : Status::kBadData;
      }
    }
    return Status::kOk;
  }

  const sys::Error& readError() const { return readError_; }

 private:
  void finish() {
    if (started_) BZ2_bzDecompressEnd(&s_);
    started_ = false;
  }

  // The stored block is consumed front to back and never read again. Pages
  // go in steps, to keep the system calls few.
  void discardBlockUpTo(std::size_t consumed, bool all) {
    std::size_t done = consumed - discarded_;
    if (done < kDiscardStep && !all) return;
    sys::DiscardPages(block_.get() + discarded_, done);
    discarded_ = consumed;
  }

  Status refill() {
    if (file_ != nullptr) {
      if (!inBuf_) {
        inBuf_.reset(new (std::nothrow) uint8_t[kInBufSize]);
        if (!inBuf_) return Status::kNoMemory;
      }
      auto [k, err] = file_->Read(inBuf_.get(), kInBufSize);
      if (err) {
        readError_ = err;
        return Status::kReadFailed;
      }
      if (k == 0) inputDone_ = true;
      s_.next_in = reinterpret_cast<char*>(inBuf_.get());
      s_.avail_in = static_cast<unsigned>(k);
      return Status::kOk;
    }
    auto take = static_cast<unsigned>(std::min<uint64_t>(memLeft_, UINT_MAX / 2));
    if (take == 0) inputDone_ = true;
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(mem_));
    s_.avail_in = take;
    mem_ += take;
    memLeft_ -= take;
    return Status::kOk;
  }

  static constexpr std::size_t kInBufSize = 64 * 1024;
  static constexpr std::size_t kDiscardStep = 64 * 1024;

  bz_stream s_{};
  bool started_ = false;
  bool ended_ = false;
  bool inputDone_ = false;
  Buffer block_;
  std::size_t blockLen_ = 0;
  std::size_t discarded_ = 0;  // bytes of block_ given back
  const uint8_t* mem_ = nullptr;
  uint64_t memLeft_ = 0;
  sys::File* file_ = nullptr;
  std::unique_ptr<uint8_t[]> inBuf_;
  sys::Error readError_;
};

// A control block that ends or breaks is reported as what happened to it,
// with the platform's end-of-input wording.
sys::Error controlError(BzReader::Status st, uint64_t got, const BzReader& r) {
  switch (st) {
    case BzReader::Status::kStreamEnd:
      return sys::Error(got == 0 ? "EOF" : "unexpected EOF");
    case BzReader::Status::kInputEnd:
      return sys::Error("unexpected EOF");
    case BzReader::Status::kNoMemory:
      return sys::Error("bzip2: out of memory");
    case BzReader::Status::kReadFailed:
      return r.readError();
    default:
      return sys::Error("bzip2 data invalid");
  }
}

// The diff and extra blocks: whatever goes wrong with their data makes the
// patch corrupt; only the system's own failures keep their wording.
sys::Error blockError(BzReader::Status st, const BzReader& r) {
  switch (st) {
    case BzReader::Status::kNoMemory:
      return sys::Error("bzip2: out of memory");
    case BzReader::Status::kReadFailed:
      return r.readError();
    default:
      return sys::Error(kCorruptPatch);
  }
}

// newBytes[i] += oldBytes[i] for n bytes. Fixed-size inner blocks let the
// compiler vectorise without runtime alias checks.
void addBytes(uint8_t* __restrict dst, const uint8_t* __restrict src, uint64_t n) {
  constexpr uint64_t kBlock = 32;
  uint64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (uint64_t j = 0; j < kBlock; ++j)
      dst[i + j] = static_cast<uint8_t>(dst[i + j] + src[i + j]);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(dst[i] + src[i]);
}

}  // namespace

sys::Error Apply(sys::File& oldFile, sys::File& newFile, sys::File& patchFile) {
  uint8_t header[kHeaderSize];
  if (auto err = sys::ReadFull(patchFile, header, kHeaderSize)) return err;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return sys::Error(kCorruptPatch);
  const std::int64_t ctrlLen = readNumber(header + 8);
  const std::int64_t diffLen = readNumber(header + 16);
  const std::int64_t newSizeSigned = readNumber(header + 24);
  if (ctrlLen < 0 || diffLen < 0 || newSizeSigned < 0) return sys::Error(kCorruptPatch);
  const auto newSize = static_cast<uint64_t>(newSizeSigned);
  // Refused before anything is read or allocated.
  if (auto err = checkSize(newSize, "new file")) return err;

  auto [patchSize, serr] = patchFile.Size();
  if (serr) return serr;
  Buffer ctrlBlock, diffBlock;
  if (auto err = readStored(patchFile, static_cast<uint64_t>(ctrlLen), patchSize, ctrlBlock)) {
    return err;
  }
  if (auto err = readStored(patchFile, static_cast<uint64_t>(diffLen), patchSize, diffBlock)) {
    return err;
  }

  Buffer oldBuf;
  uint64_t oldSize = 0;
  if (auto err = readOld(oldFile, oldBuf, oldSize)) return err;
  const auto oldLen = static_cast<std::int64_t>(oldSize);  // below 2^47

  Buffer newBuf;
  if (auto err = allocate(newSize, true, "new file", newBuf)) return err;

  BzReader ctrl(std::move(ctrlBlock), static_cast<uint64_t>(ctrlLen));
  BzReader diff(std::move(diffBlock), static_cast<uint64_t>(diffLen));
  BzReader extra(&patchFile);

  // newPos stays within [0, newSize]; oldPos may wander anywhere a patch
  // sends it, so every step on it is overflow-checked.
  uint64_t newPos = 0;
  std::int64_t oldPos = 0;
  while (newPos < newSize) {
    uint8_t triple[24];
    uint64_t got = 0;
    if (auto st = ctrl.Read(triple, sizeof triple, got); st != BzReader::Status::kOk) {
      return controlError(st, got, ctrl);
    }
    const std::int64_t addLen = readNumber(triple);
    const std::int64_t copyLen = readNumber(triple + 8);
    const std::int64_t seek = readNumber(triple + 16);

    if (addLen < 0 || static_cast<uint64_t>(addLen) > newSize - newPos) {
      return sys::Error(kCorruptPatch);
    }
    const auto add = static_cast<uint64_t>(addLen);
    if (auto st = diff.Read(newBuf.get() + newPos, add, got); st != BzReader::Status::kOk) {
      return blockError(st, diff);
    }
    // Only the part of [oldPos, oldPos + add) inside the old content is added.
    uint64_t lo = 0, hi = 0;
    if (oldPos >= 0) {
      if (oldPos < oldLen) hi = std::min(add, static_cast<uint64_t>(oldLen - oldPos));
    } else {
      const uint64_t before = uint64_t{0} - static_cast<uint64_t>(oldPos);
      lo = std::min(add, before);
      hi = std::min(add, before + oldSize);
    }
    if (lo < hi) {
      // Unsigned wrap-around brings a negative oldPos back into [0, oldSize).
      const uint64_t from = static_cast<uint64_t>(oldPos) + lo;
      addBytes(newBuf.get() + newPos + lo, oldBuf.get() + from, hi - lo);
    }
    newPos += add;
    if (__builtin_add_overflow(oldPos, addLen, &oldPos)) return sys::Error(kCorruptPatch);

    if (copyLen < 0 || static_cast<uint64_t>(copyLen) > newSize - newPos) {
      return sys::Error(kCorruptPatch);
    }
    const auto copy = static_cast<uint64_t>(copyLen);
    if (auto st = extra.Read(newBuf.get() + newPos, copy, got); st != BzReader::Status::kOk) {
      return blockError(st, extra);
    }
    newPos += copy;
    if (__builtin_add_overflow(oldPos, seek, &oldPos)) return sys::Error(kCorruptPatch);
  }

  return newFile.WriteAll(newBuf.get(), static_cast<std::size_t>(newSize));
}

}  // namespace bspatch
