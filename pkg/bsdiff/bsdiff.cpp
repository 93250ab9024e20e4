#include "bsdiff/bsdiff.h"

#include <bzlib.h>
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bsdiff/entries.h"

namespace bsdiff {
namespace {

using std::int64_t;
using std::uint64_t;
using std::uint8_t;

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kBuckets = 1 << 16;

// A match longer than this is carried to the next position (one byte
// shorter, one byte further in the old content) instead of being searched
// for again. The classic search looks each position up afresh, which costs
// the match's length every time and makes long matches that the current
// alignment nearly covers (runs of blocks differing in a few bytes, repeated
// structures, zero runs) quadratic. Below this length a search costs little;
// above it the carried match is as long as a fresh one but for matches that
// start inside it, which the backward extension of the next match recovers.
constexpr int64_t kCarryMin = 32;

// Every kSampleStep-th suffix in the suffix array has its bytes 2 to 9 kept
// beside it as one big-endian number (zeros past the end of the content),
// which orders like the suffixes within a two-byte bucket. A search narrows
// its bucket by these first, in a table an eighth of the old content's size
// that stays mostly in the cache, and only then reads the suffix array and
// the old content, where nearly every step is a cache miss.
constexpr int64_t kSampleStep = 64;
constexpr int64_t kKeyFrom = 2, kKeySize = 8;

uint64_t keyAt(const uint8_t* p, int64_t avail) {
  uint64_t k = 0;
  for (int64_t i = 0; i < kKeySize; ++i) k = k << 8 | (i < avail ? p[i] : 0u);
  return k;
}

// The first of count sorted keys that is not below `key`.
int64_t lowerBound(const uint64_t* keys, int64_t count, uint64_t key) {
  const uint64_t* base = keys;
  while (count > 1) {
    int64_t half = count / 2;
    base = base[half - 1] < key ? base + half : base;
    count -= half;
  }
  return (base - keys) + (count == 1 && *base < key);
}

// A match shorter than kFilterLength bytes never beats the current
// alignment by more than 8 bytes, so the scan needs it only where it could
// be the alignment's own match (Scanner::known).
constexpr int64_t kFilterLength = 9;
// The filter of such strings is built when one position in kFilterShare or
// more (of a sample) has no match that long: in binaries whose code moved,
// where it saves about half of the searches, not in archives of text
// changed here and there, where it would cost more than it saves.
constexpr int64_t kFilterShare = 10;

// Which strings of kFilterLength bytes the old content holds, as a Bloom
// filter of 4 bits per old byte: each string sets two bits in one 64-byte
// block, so that asking costs one cache miss.
class Filter {
 public:
  Filter(const uint8_t* old, int64_t n)
      : blocks_(
            std::min<uint64_t>(std::max<uint64_t>(1, static_cast<uint64_t>(n) / 128), UINT32_MAX)),
        words_(static_cast<std::size_t>(blocks_ * 8)) {
    // In batches whose blocks are fetched before any is written.
    constexpr int64_t kBatch = 32;
    uint64_t h[kBatch];
    for (int64_t from = 0; from + kFilterLength <= n; from += kBatch) {
      int64_t count = std::min(kBatch, n - kFilterLength + 1 - from);
      for (int64_t i = 0; i < count; ++i) {
        h[i] = hash(old + from + i);
        __builtin_prefetch(&words_[static_cast<std::size_t>(blockOf(h[i]) * 8)], 1);
      }
      for (int64_t i = 0; i < count; ++i) {
        uint64_t* block = &words_[static_cast<std::size_t>(blockOf(h[i]) * 8)];
        block[h[i] >> 6 & 7] |= uint64_t{1} << (h[i] & 63);
        block[h[i] >> 15 & 7] |= uint64_t{1} << (h[i] >> 9 & 63);
      }
    }
  }

  // Whether the filter pays here: one in kFilterShare or more of up to
  // 1024 positions spread evenly over the new content have no string of
  // kFilterLength bytes in the old content. Found by one pass over the old
  // content, so that it can run while the suffix array is sorted.
  static bool Pays(const uint8_t* old, int64_t n, const uint8_t* nu, int64_t m) {
    // The probes' strings, each once, with how many positions hold it.
    struct Probe {
      uint64_t h;
      const uint8_t* p;
      int64_t count;
    };
    const int64_t count = std::min<int64_t>(m, 1024);
    std::vector<Probe> probes;
    int64_t missing = 0;
    for (int64_t i = 0; i < count; ++i) {
      const uint8_t* p = nu + m / count * i;
      if (nu + m - p < kFilterLength) {
        ++missing;
      } else {
        probes.push_back({hash(p), p, 1});
      }
    }
    auto order = [](const Probe& a, const Probe& b) {
      return a.h != b.h ? a.h < b.h : std::memcmp(a.p, b.p, kFilterLength) < 0;
    };
    std::sort(probes.begin(), probes.end(), order);
    std::size_t unique = 0;
    for (const Probe& p : probes) {
      if (unique > 0 && !order(probes[unique - 1], p)) {
        ++probes[unique - 1].count;
      } else {
        probes[unique++] = p;
      }
    }
    probes.resize(unique);
    // Which hashes the probes not yet found have, by their low bits: most
    // old strings are turned away here, in a table that stays in the cache.
    constexpr uint64_t kSeen = uint64_t{1} << 16;
    std::vector<uint64_t> seen(kSeen / 64);
    std::vector<uint16_t> waiting(kSeen);
    int64_t notFound = 0;
    for (const Probe& p : probes) {
      seen[p.h % kSeen / 64] |= uint64_t{1} << (p.h & 63);
      ++waiting[p.h % kSeen];
      notFound += p.count;
    }
    // Stops once the answer is known either way.
    for (int64_t i = 0;
         i + kFilterLength <= n && notFound > 0 && (missing + notFound) * kFilterShare >= count;
         ++i) {
      uint64_t h = hash(old + i);
      if (!(seen[h % kSeen / 64] >> (h & 63) & 1)) continue;
      auto it = std::lower_bound(probes.begin(), probes.end(), h,
                                 [](const Probe& p, uint64_t x) { return p.h < x; });
      for (; it != probes.end() && it->h == h; ++it) {
        if (it->count == 0 || std::memcmp(old + i, it->p, kFilterLength) != 0) continue;
        notFound -= it->count;
        it->count = 0;
        if (--waiting[h % kSeen] == 0) seen[h % kSeen / 64] &= ~(uint64_t{1} << (h & 63));
      }
    }
    return (missing + notFound) * kFilterShare >= count;
  }

  // False only when the old content does not hold the kFilterLength bytes
  // at p.
  bool MayHave(const uint8_t* p) const {
    uint64_t h = hash(p);
    const uint64_t* block = &words_[static_cast<std::size_t>(blockOf(h) * 8)];
    return (block[h >> 6 & 7] >> (h & 63) & 1) && (block[h >> 15 & 7] >> (h >> 9 & 63) & 1);
  }

 private:
  // The high half of the hash scaled to the blocks (fewer than 2^32).
  uint64_t blockOf(uint64_t h) const { return (h >> 32) * blocks_ >> 32; }
  static uint64_t hash(const uint8_t* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x = (x ^ (uint64_t{p[8]} << 56 | uint64_t{p[8]})) * 0x9E3779B97F4A7C15u;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    return x ^ x >> 32;
  }
  uint64_t blocks_;
  std::vector<uint64_t> words_;
};

sys::Error tooLarge(uint64_t n, const char* what) {
  return sys::Error(std::string(what) + " of " + std::to_string(n) +
                    " bytes is too large to hold in memory");
}

// 32-bit indexes halve the suffix array; they hold positions below 2^31.
bool wideIndex(uint64_t oldSize) { return oldSize >= uint64_t{INT32_MAX}; }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Sign-magnitude, little-endian, as bspatch reads it.
void putNumber(int64_t x, uint8_t* b) {
  uint64_t m = x < 0 ? uint64_t(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(m >> (8 * i));
  if (x < 0) b[7] |= 0x80;
}

// One bzip2 stream compressed into memory as its input arrives, with the
// settings bsdiff uses (900k blocks, default work factor), so that equal
// input gives equal bytes.
class Compressor {
 public:
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (started_) BZ2_bzCompressEnd(&s_);
  }

  sys::Error Write(const uint8_t* p, uint64_t n) {
    if (auto err = start()) return err;
    while (n > 0) {
      auto take = static_cast<unsigned>(std::min<uint64_t>(n, UINT_MAX / 2));
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
      s_.avail_in = take;
      while (s_.avail_in > 0) {
        if (auto err = step(BZ_RUN, BZ_RUN_OK)) return err;
      }
      p += take;
      n -= take;
    }
    return {};
  }

  sys::Error Finish() {
    if (auto err = start()) return err;
    s_.next_in = nullptr;
    s_.avail_in = 0;
    for (;;) {
      int rc = 0;
      if (auto err = step(BZ_FINISH, BZ_FINISH_OK, &rc)) return err;
      if (rc == BZ_STREAM_END) break;
    }
    out_.resize(used_);
    return {};
  }

  const sys::Bytes& bytes() const { return out_; }

 private:
  sys::Error start() {
    if (started_) return {};
    int rc = BZ2_bzCompressInit(&s_, 9, 0, 0);
    if (rc != BZ_OK) return sys::Error("bzip2 compressor: out of memory");
    started_ = true;
    return {};
  }

  // One call of the compressor with room for at least 64 KiB of output.
  sys::Error step(int action, int ok, int* rcOut = nullptr) {
    constexpr std::size_t kRoom = 64 * 1024;
    if (out_.size() - used_ < kRoom) {
      if (auto err = sys::CheckFitsInMemory(uint64_t{used_} + kRoom, "patch")) return err;
      out_.resize(std::max(out_.size() * 2, used_ + kRoom));
    }
    s_.next_out = reinterpret_cast<char*>(out_.data() + used_);
    s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out_.size() - used_, UINT_MAX / 2));
    unsigned room = s_.avail_out;
    int rc = BZ2_bzCompress(&s_, action);
    used_ += room - s_.avail_out;
    if (rc != ok && rc != BZ_STREAM_END) {
      return sys::Error("bzip2 compressor failed (" + std::to_string(rc) + ")");
    }
    if (rcOut) *rcOut = rc;
    return {};
  }

  bz_stream s_{};
  bool started_ = false;
  sys::Bytes out_;
  std::size_t used_ = 0;
};

// The suffix array of the old content, 32- or 64-bit indexes.
template <typename Index>
struct SuffixArray;

template <>
struct SuffixArray<int32_t> {
  static bool Sort(const uint8_t* t, int32_t* sa, int64_t n) {
    return divsufsort(t, sa, static_cast<int32_t>(n)) == 0;
  }
};

template <>
struct SuffixArray<int64_t> {
  static bool Sort(const uint8_t* t, int64_t* sa, int64_t n) { return divsufsort64(t, sa, n) == 0; }
};

// How many bytes a and b have in common at their start, up to n; eight at
// a time.
int64_t commonPrefix(const uint8_t* a, const uint8_t* b, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // Little-endian loads: the lowest differing byte comes first.
    if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

struct Match {
  int64_t pos = 0, len = 0;
};

// bsdiff's scan of one part of the new content (all of the old content is
// searched) into control entries.
template <typename Index>
class Scanner {
 public:
  Scanner(const uint8_t* old, int64_t oldSize, const Index* sa, const Index* buckets,
          const uint64_t* samples, const Filter* filter, const uint8_t* part, int64_t partSize)
      : old_(old),
        n_(oldSize),
        sa_(sa),
        buckets_(buckets),
        samples_(samples),
        filter_(filter),
        new_(part),
        m_(partSize) {}

  // Each match that the current alignment does not already cover by more
  // than 8 bytes ends the previous entry (add a stretch of the old content
  // with differences, then insert new bytes) and starts the next one. With
  // `rewind`, the last entry moves the old position back to 0, where the
  // next part starts.
  void Scan(bool rewind, std::vector<Entry>& out) {
    int64_t at = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    Match match;
    while (at < m_) {
      int64_t oldScore = 0;
      at += match.len;
      int64_t scored = at;
      bool carried = false;
      // One past the end of the last match searched for where no longer
      // match can start before it, and whether `match` was carried from
      // there; -1 and false otherwise.
      int64_t provenEnd = -1;
      bool elsewhere = false;
      int64_t atLeast = 0;  // a length the longest match at `at` reaches
      for (; at < m_; ++at) {
        // oldScore counts the bytes of [at, scored) that the current
        // alignment matches.
        if (carried && match.len > kCarryMin) {
          ++match.pos;
          --match.len;
        } else if (carried && match.len > kFilterLength - 1 && at - 1 + match.len == provenEnd) {
          // No longer match starts here (see below): the carried one is
          // the longest, though a search may find it elsewhere.
          ++match.pos;
          --match.len;
          elsewhere = true;
        } else {
          elsewhere = false;
          provenEnd = -1;
          switch (int64_t aligned = 0; known(at, lastOffset, atLeast, aligned)) {
            case Known::kNothing:
              expectOffset_ = lastOffset;
              match = search(at);
              // Where the old content lacks the kFilterLength bytes that
              // end one past the match, no match starting inside it ends
              // later, so the match carried to the next positions stays
              // the longest while the missing bytes are ahead.
              if (filter_ && match.len >= kFilterLength - 1 && m_ - at - match.len >= 1 &&
                  !filter_->MayHave(new_ + at + match.len - (kFilterLength - 1))) {
                provenEnd = at + match.len;
              }
              break;
            case Known::kAligned:
              if (scored <= at + aligned) {
                // The alignment's match is the longest, and it ends the
                // stretch; the scan goes on past it, so where else it
                // occurs does not matter.
                match = Match{at + lastOffset, aligned};
                break;
              }
              expectOffset_ = lastOffset;
              match = search(at);
              break;
            case Known::kNoStop:
              // Neither stop below can happen here, and the longest match
              // is not needed: the next search counts the bytes up to its
              // end.
              match = Match{};
              atLeast = std::max(atLeast, aligned);
              break;
          }
        }
        if (match.len != 0) atLeast = match.len;
        carried = true;
        for (; scored < at + match.len; ++scored) {
          if (oldMatches(scored, lastOffset)) ++oldScore;
        }
        if (match.len == oldScore && match.len != 0) break;
        if (match.len > oldScore + 8) {
          // The next entry starts from this match: where a search finds it.
          if (elsewhere) {
            expectOffset_ = lastOffset;
            match = search(at);
          }
          break;
        }
        if (scored > at) {
          if (oldMatches(at, lastOffset)) --oldScore;
        } else {
          scored = at + 1;
        }
        // The match at the next position is at most one byte shorter.
        atLeast = std::max<int64_t>(atLeast - 1, 0);
      }
      if (match.len == oldScore && at != m_) continue;

      // Forward extension of the previous match: the longest stretch where
      // at least half the bytes agree.
      int64_t lenF = 0;
      {
        int64_t s = 0, best = 0;
        for (int64_t i = 0; lastScan + i < at && lastPos + i < n_;) {
          if (old_[lastPos + i] == new_[lastScan + i]) ++s;
          ++i;
          if (s * 2 - i > best * 2 - lenF) {
            best = s;
            lenF = i;
          }
        }
      }
      // Backward extension of this one.
      int64_t lenB = 0;
      if (at < m_) {
        int64_t s = 0, best = 0;
        for (int64_t i = 1; at >= lastScan + i && match.pos >= i; ++i) {
          if (old_[match.pos - i] == new_[at - i]) ++s;
          if (s * 2 - i > best * 2 - lenB) {
            best = s;
            lenB = i;
          }
        }
      }
      // Where the two overlap, split at the point that keeps most agreement.
      if (lastScan + lenF > at - lenB) {
        int64_t overlap = (lastScan + lenF) - (at - lenB);
        int64_t s = 0, best = 0, lenS = 0;
        for (int64_t i = 0; i < overlap; ++i) {
          if (new_[lastScan + lenF - overlap + i] == old_[lastPos + lenF - overlap + i]) ++s;
          if (new_[at - lenB + i] == old_[match.pos - lenB + i]) --s;
          if (s > best) {
            best = s;
            lenS = i + 1;
          }
        }
        lenF += lenS - overlap;
        lenB -= lenS;
      }

      out.push_back({lenF, (at - lenB) - (lastScan + lenF), (match.pos - lenB) - (lastPos + lenF)});
      lastScan = at - lenB;
      lastPos = match.pos - lenB;
      lastOffset = match.pos - at;
    }
    // bspatch's old position is now lastPos.
    if (rewind && !out.empty()) out.back().seek -= lastPos;
  }

 private:
  // The longest match of new_[at..] in the old content. Most searches are
  // followed by one at the next position, so the searches of the next
  // kAhead positions are made together and kept.
  Match search(int64_t at) {
    for (int i = 0; i < aheadCount_ && aheadOffset_ == expectOffset_; ++i) {
      if (aheadAt_[i] == at) return ahead_[i];
    }
    aheadOffset_ = expectOffset_;
    // The next positions that the scan cannot skip: those without a
    // 9-byte match wait until the scan asks for them.
    aheadCount_ = 0;
    for (int64_t p = at; p < m_ && p < at + kAheadSpan && aheadCount_ < kAhead; ++p) {
      if (p == at || !filter_ || m_ - p < kFilterLength || filter_->MayHave(new_ + p)) {
        aheadAt_[aheadCount_++] = p;
      }
    }
    searchMany(aheadAt_, aheadCount_, ahead_);
    return ahead_[0];
  }

  enum class Known { kNothing, kAligned, kNoStop };

  // What the filter tells of the longest match at `at` without a search.
  // The alignment matches `aligned` bytes there (set on return), so the
  // longest match is at least that long; the string of kFilterLength bytes
  // that ends just past them (or starts at `at`) missing from the old
  // content bounds it from above. kAligned: the bound is `aligned`, so the
  // alignment gives the longest match, which ends the stretch. kNoStop: the
  // longest match is under 9 bytes, so it beats the alignment by 8 at
  // most, and it is not the alignment's own: the alignment matches no
  // byte, or fewer than `atLeast`.
  Known known(int64_t at, int64_t offset, int64_t atLeast, int64_t& aligned) const {
    if (!filter_) return Known::kNothing;
    aligned = alignedLength(at, offset, kAlignedMax);
    int64_t from = std::max<int64_t>(0, aligned - (kFilterLength - 1));
    if (aligned == kAlignedMax || m_ - at - from < kFilterLength) return Known::kNothing;
    if (!filter_->MayHave(new_ + at + from)) {
      if (aligned >= kFilterLength - 1) return Known::kAligned;
      return aligned == 0 || aligned < atLeast ? Known::kNoStop : Known::kNothing;
    }
    // Longer than the alignment's match (atLeast) but by 8 bytes at most:
    // one of the strings that start up to `aligned` is missing.
    if (aligned == 0 || aligned >= atLeast) return Known::kNothing;
    for (int64_t j = std::min(aligned, m_ - at - kFilterLength); j > from; --j) {
      if (!filter_->MayHave(new_ + at + j)) return Known::kNoStop;
    }
    return Known::kNothing;
  }

  // How many bytes the alignment matches from `at`, up to `cap`.
  int64_t alignedLength(int64_t at, int64_t offset, int64_t cap) const {
    int64_t o = at + offset;
    if (o < 0 || o >= n_) return 0;
    return commonPrefix(old_ + o, new_ + at, std::min({cap, n_ - o, m_ - at}));
  }

  // The longest matches of new_[at[0]..] to new_[at[count - 1]..], each
  // of at most `cap` bytes: binary searches of the suffix array that keep
  // the common prefix of the pattern with both ends of the range, so that
  // a comparison starts where the smaller of the two ends. A suffix that
  // is a prefix of the pattern sorts below it. The searches go step by step
  // side by side, each step asking for the memory all of them read next
  // before any of them reads it: a step's time is mostly cache misses, and
  // these then overlap.
  void searchMany(const int64_t* at, int64_t count, Match* out, int64_t cap = INT64_MAX) const {
    struct Search {
      const uint8_t* p;
      int64_t pn, lo, hi, lcpLo, lcpHi, mid;
    };
    Search q[kAhead];
    if (n_ == 0) {
      std::fill(out, out + count, Match{});
      return;
    }
    for (int64_t i = 0; i < count; ++i) {
      Search& x = q[i];
      x.p = new_ + at[i];
      x.pn = std::min(m_ - at[i], cap);
      x.lo = 0;
      x.hi = n_ - 1;
      if (x.pn >= 2) {
        // Only suffixes with the same first two bytes can match more than
        // one; where there are none, the whole array answers.
        unsigned k = unsigned{x.p[0]} << 8 | x.p[1];
        if (buckets_[k] < buckets_[k + 1]) {
          x.lo = buckets_[k];
          x.hi = buckets_[k + 1] - 1;
          if (x.pn >= kKeyFrom + kKeySize) narrow(x.p, x.lo, x.hi);
        }
      }
      __builtin_prefetch(&sa_[x.lo]);
      __builtin_prefetch(&sa_[x.hi]);
    }
    for (int64_t i = 0; i < count; ++i) {
      Search& x = q[i];
      x.lcpLo = lcpWith(sa_[x.lo], x.p, x.pn, 0);
      x.lcpHi = lcpWith(sa_[x.hi], x.p, x.pn, 0);
    }
    for (bool active = true; active;) {
      active = false;
      for (int64_t i = 0; i < count; ++i) {
        Search& x = q[i];
        if (x.hi - x.lo < 2) continue;
        x.mid = x.lo + (x.hi - x.lo) / 2;
        __builtin_prefetch(&sa_[x.mid]);
        active = true;
      }
      for (int64_t i = 0; i < count; ++i) {
        Search& x = q[i];
        if (x.hi - x.lo < 2) continue;
        __builtin_prefetch(old_ + sa_[x.mid] + std::min(x.lcpLo, x.lcpHi));
      }
      for (int64_t i = 0; i < count; ++i) {
        Search& x = q[i];
        if (x.hi - x.lo < 2) continue;
        int64_t s = sa_[x.mid];
        int64_t l = lcpWith(s, x.p, x.pn, std::min(x.lcpLo, x.lcpHi));
        bool suffixBelow = l == n_ - s || (l < x.pn && old_[s + l] < x.p[l]);
        if (suffixBelow) {
          x.lo = x.mid;
          x.lcpLo = l;
        } else {
          x.hi = x.mid;
          x.lcpHi = l;
        }
      }
    }
    for (int64_t i = 0; i < count; ++i) {
      const Search& x = q[i];
      int64_t k = x.lcpLo > x.lcpHi ? x.lo : x.hi;
      Match m{sa_[k], std::max(x.lcpLo, x.lcpHi)};
      if (m.len >= kNearMin) m.pos = nearest(k, m.len, x.p, at[i] + expectOffset_);
      out[i] = m;
    }
  }

  // Narrows [lo, hi] within one bucket by the samples strictly inside it:
  // the last sample whose key is below the pattern's sorts below the
  // pattern, the first whose key is above sorts above it, so the search
  // ends on the same two suffixes.
  void narrow(const uint8_t* p, int64_t& lo, int64_t& hi) const {
    int64_t a = lo / kSampleStep + 1, b = (hi - 1) / kSampleStep + 1;
    if (a >= b) return;
    uint64_t key = keyAt(p + kKeyFrom, kKeySize);
    int64_t first = a + lowerBound(samples_ + a, b - a, key);
    int64_t last = key == UINT64_MAX ? b : first + lowerBound(samples_ + first, b - first, key + 1);
    if (first > a) lo = (first - 1) * kSampleStep;
    if (last < b) hi = last * kSampleStep;
  }

  // Of the suffixes around sa_[k] that share its `len` bytes with the
  // pattern, the one nearest `want` (up to kNear on each side): a match on
  // or near the current alignment makes a smaller seek, and seeks are half
  // of an archive patch's control block. `want` comes from the alignment
  // when the searches were made, which the scan alone decides, so the
  // patch still depends on the contents only.
  int64_t nearest(int64_t k, int64_t len, const uint8_t* p, int64_t want) const {
    int64_t best = sa_[k];
    auto consider = [&](int64_t j) {
      int64_t s = sa_[j];
      if (n_ - s < len || commonPrefix(old_ + s, p, len) < len) return false;
      if (std::llabs(s - want) < std::llabs(best - want)) best = s;
      return true;
    };
    // None is nearer than `want` itself.
    for (int64_t j = k - 1; best != want && j >= 0 && j >= k - kNear && consider(j); --j) {
    }
    for (int64_t j = k + 1; best != want && j < n_ && j <= k + kNear && consider(j); ++j) {
    }
    return best;
  }

  // The common prefix of the old suffix at s and the pattern, known to be
  // at least `known`.
  int64_t lcpWith(int64_t s, const uint8_t* p, int64_t pn, int64_t known) const {
    int64_t n = std::min(n_ - s, pn);
    return known + commonPrefix(old_ + s + known, p + known, n - known);
  }

  bool oldMatches(int64_t newAt, int64_t offset) const {
    int64_t o = newAt + offset;
    return o >= 0 && o < n_ && old_[o] == new_[newAt];
  }

  const uint8_t* old_;
  int64_t n_;
  const Index* sa_;
  const Index* buckets_;
  const uint64_t* samples_;
  const Filter* filter_;
  const uint8_t* new_;
  int64_t m_;
  static constexpr int kAhead = 4;
  static constexpr int64_t kAheadSpan = 16;
  Match ahead_[kAhead];
  int64_t aheadAt_[kAhead] = {};
  int aheadCount_ = 0;
  int64_t aheadOffset_ = 0;
  static constexpr int64_t kNear = 16, kNearMin = 16;
  // Longer alignments are searched: comparing them costs more than it
  // saves, and most such stretches carry their match.
  static constexpr int64_t kAlignedMax = 4096;
  int64_t expectOffset_ = 0;
};

// Runs job(0) ... job(count - 1) on `threads` threads (0: as many as the
// machine has cores), up to `count`, and returns the first failure in job
// order. Fewer threads than asked for (the system refusing one) give the
// same results.
sys::Error runJobs(std::size_t count, unsigned threads,
                   const std::function<sys::Error(std::size_t)>& job) {
  std::vector<sys::Error> errors(count);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        errors[i] = job(i);
      } catch (const std::bad_alloc&) {
        errors[i] = sys::Error("out of memory while making the patch");
      }
    }
  };
#if defined(_WIN32) && !defined(_WIN64)
  // The 32-bit Windows build is not shipped (kavrel-seal.exe is 64-bit);
  // its tests run in 32-bit Wine under qemu-user, which crashes when two
  // threads run at once. One thread gives the same patch.
  const unsigned machineCores = 1;
#else
  const unsigned machineCores = std::thread::hardware_concurrency();
#endif
  std::size_t cores = std::max(1u, threads != 0 ? threads : machineCores);
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(cores, count); ++t) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  for (std::thread& t : helpers) t.join();
  for (sys::Error& err : errors) {
    if (err) return err;
  }
  return {};
}

// The patch for the entries of all parts in order: the control block and,
// on a second core, the diff block are compressed side by side (the extra
// block with the control block), each walking the entries itself.
sys::Result<sys::Bytes> writePatch(const uint8_t* old, const uint8_t* nu, int64_t newSize,
                                   const std::vector<std::vector<Entry>>& parts, unsigned threads) {
  Compressor ctrl, diff, extra;
  auto controlAndExtra = [&]() -> sys::Error {
    int64_t newPos = 0;
    uint8_t triple[24];
    for (const auto& entries : parts) {
      for (const Entry& e : entries) {
        putNumber(e.add, triple);
        putNumber(e.insert, triple + 8);
        putNumber(e.seek, triple + 16);
        if (auto err = ctrl.Write(triple, sizeof triple)) return err;
        newPos += e.add;
        if (auto err = extra.Write(nu + newPos, static_cast<uint64_t>(e.insert))) return err;
        newPos += e.insert;
      }
    }
    if (auto err = ctrl.Finish()) return err;
    return extra.Finish();
  };
  // The differences new - old over each entry's added stretch, in pieces.
  auto differences = [&]() -> sys::Error {
    int64_t newPos = 0, oldPos = 0;
    uint8_t buf[64 * 1024];
    for (const auto& entries : parts) {
      for (const Entry& e : entries) {
        for (int64_t left = e.add; left > 0;) {
          int64_t k = std::min<int64_t>(left, sizeof buf);
          for (int64_t i = 0; i < k; ++i) {
            buf[i] = static_cast<uint8_t>(nu[newPos + i] - old[oldPos + i]);
          }
          if (auto err = diff.Write(buf, static_cast<uint64_t>(k))) return err;
          newPos += k;
          oldPos += k;
          left -= k;
        }
        newPos += e.insert;
        oldPos += e.seek;
      }
    }
    return diff.Finish();
  };
  if (auto err = runJobs(
          2, threads, [&](std::size_t i) { return i == 0 ? controlAndExtra() : differences(); })) {
    return {{}, err};
  }

  uint64_t total = kHeaderSize;
  for (Compressor* c : {&ctrl, &diff, &extra}) total += c->bytes().size();
  if (auto err = sys::CheckFitsInMemory(total, "patch")) return {{}, err};
  sys::Bytes patch;
  patch.reserve(static_cast<std::size_t>(total));
  uint8_t header[kHeaderSize];
  std::memcpy(header, "BSDIFF40", 8);
  putNumber(static_cast<int64_t>(ctrl.bytes().size()), header + 8);
  putNumber(static_cast<int64_t>(diff.bytes().size()), header + 16);
  putNumber(newSize, header + 24);
  patch.insert(patch.end(), header, header + kHeaderSize);
  for (Compressor* c : {&ctrl, &diff, &extra}) {
    patch.insert(patch.end(), c->bytes().begin(), c->bytes().end());
  }
  return {std::move(patch), {}};
}

template <typename Index>
sys::Result<sys::Bytes> makeWith(const uint8_t* old, int64_t n, const uint8_t* nu, int64_t m,
                                 int64_t partSize, unsigned threads) {
  uint64_t saBytes = static_cast<uint64_t>(n) * sizeof(Index);
  if (auto err = sys::CheckFitsInMemory(saBytes, "suffix array")) return {{}, err};
  std::unique_ptr<Index[], FreeDeleter> sa;
  if (n > 0) {
    sa.reset(static_cast<Index*>(std::malloc(static_cast<std::size_t>(saBytes))));
    if (!sa) return {{}, tooLarge(saBytes, "suffix array")};
  }
  // Where each two-byte prefix starts in the suffix array. The last suffix,
  // one byte long, sorts first among those that start with its byte, so
  // it counts as that byte followed by 0.
  std::vector<Index> buckets(kBuckets + 1, 0);
  // The filter only saves time: without the memory for it the scan goes
  // on without it, to the same patch.
  std::unique_ptr<Filter> filter;
  // The sort runs on one core; what does not need its result is made on
  // another meanwhile.
  auto sortOrBuild = [&](std::size_t job) -> sys::Error {
    if (job == 0) {
      if (n > 0 && !SuffixArray<Index>::Sort(old, sa.get(), n)) {
        return sys::Error("suffix sorting failed");
      }
      return {};
    }
    for (int64_t i = 0; i < n; ++i) {
      unsigned k = unsigned{old[i]} << 8 | (i + 1 < n ? old[i + 1] : 0u);
      ++buckets[k + 1];
    }
    for (std::size_t k = 1; k <= kBuckets; ++k) buckets[k] += buckets[k - 1];
    try {
      if (n >= kFilterLength && m >= kFilterLength && Filter::Pays(old, n, nu, m)) {
        filter.reset(new Filter(old, n));
      }
    } catch (const std::bad_alloc&) {
    }
    return {};
  };
  if (auto err = runJobs(2, threads, sortOrBuild)) return {{}, err};
  std::vector<uint64_t> samples(static_cast<std::size_t>((n + kSampleStep - 1) / kSampleStep));
  for (std::size_t j = 0; j < samples.size(); ++j) {
    int64_t s = sa[static_cast<int64_t>(j) * kSampleStep] + kKeyFrom;
    samples[j] = s < n ? keyAt(old + s, n - s) : 0;
  }

  // Each part starts from old position 0, where the one before it ends.
  auto partCount = static_cast<std::size_t>(std::max<int64_t>(1, (m - 1) / partSize + 1));
  std::vector<std::vector<Entry>> parts(partCount);
  auto scanPart = [&](std::size_t i) -> sys::Error {
    int64_t begin = static_cast<int64_t>(i) * partSize;
    int64_t size = std::min(partSize, m - begin);
    Scanner<Index>(old, n, sa.get(), buckets.data(), samples.data(), filter.get(), nu + begin, size)
        .Scan(i + 1 < partCount, parts[i]);
    SelectEntries(old, n, nu + begin, parts[i]);
    return {};
  };
  if (auto err = runJobs(partCount, threads, scanPart)) return {{}, err};
  // The search's structures are not needed to write the patch.
  sa.reset();
  std::vector<uint64_t>().swap(samples);
  filter.reset();
  return writePatch(old, nu, m, parts, threads);
}

}  // namespace

uint64_t MemoryNeeded(uint64_t oldSize, uint64_t newSize) {
  const uint64_t index = wideIndex(oldSize) ? sizeof(int64_t) : sizeof(int32_t);
  const uint64_t samples =
      (oldSize / kSampleStep + (oldSize % kSampleStep != 0)) * sizeof(uint64_t);
  uint64_t sa, total;
  if (__builtin_mul_overflow(oldSize, index, &sa) ||
      __builtin_add_overflow(sa, (kBuckets + 1) * index, &sa) ||
      __builtin_add_overflow(sa, samples, &sa) || __builtin_add_overflow(oldSize, sa, &total) ||
      __builtin_add_overflow(total, newSize, &total)) {
    return UINT64_MAX;
  }
  return total;
}

sys::Result<sys::Bytes> MakePatch(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                                  uint64_t newSize, uint64_t partSize, unsigned threads) {
  if (partSize == 0 || partSize > uint64_t{INT64_MAX}) return {{}, sys::Error("bad part size")};
  if (auto err = sys::CheckFitsInMemory(oldSize, "old file")) return {{}, err};
  if (auto err = sys::CheckFitsInMemory(newSize, "new file")) return {{}, err};
  auto n = static_cast<int64_t>(oldSize);
  auto m = static_cast<int64_t>(newSize);
  if (!wideIndex(oldSize))
    return makeWith<int32_t>(oldData, n, newData, m, static_cast<int64_t>(partSize), threads);
  return makeWith<int64_t>(oldData, n, newData, m, static_cast<int64_t>(partSize), threads);
}

}  // namespace bsdiff
