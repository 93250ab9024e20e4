#include "bsdiff/entries.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace bsdiff {
namespace {

using std::int64_t;
using std::uint8_t;

// The estimates, in bits. An entry's triple costs a base, and its seeks a
// few bits per significant bit: bzip2 packs the 24-byte triples to about 4
// bytes each on archives, the small seeks (the same few deletions over and
// over) to almost nothing and the long ones (jumps between the copies of a
// file in an archive) to about their bits. An entry also breaks the runs of
// the other two blocks, so the base that sized patches best (typescript and
// next archives, mariadbd, libcrypto) is larger than the triple alone.
constexpr double kEntryBits = 90;
constexpr double kSeekBitsPerBit = 4;
// A difference byte weighs a little under its order-0 estimate: bzip2 finds
// the repeated differences of moved code (addresses shifted by one amount)
// better than an order-0 model does.
constexpr float kDiffWeight = 0.9f;
// An agreeing byte is never worth less as a difference than as a literal.
constexpr float kAgreeMinBits = 1.0f / 64;
// The literal model's window of new content before the stretch.
constexpr int64_t kLiteralWindow = 64 * 1024;
// The difference model's counts are halved when they reach this.
constexpr int kDiffCountLimit = 64 * 1024;

// log2(i) for the counts the models hold.
const std::array<float, kLiteralWindow + 512>& log2Table() {
  static const auto t = [] {
    std::array<float, kLiteralWindow + 512> v{};
    for (std::size_t i = 1; i < v.size(); ++i) v[i] = static_cast<float>(std::log2(double(i)));
    return v;
  }();
  return t;
}

double seekBits(int64_t x) {
  auto m = x < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
  int n = 0;
  for (; m != 0; m >>= 1) ++n;
  return kSeekBitsPerBit * n;
}

// The differences of the stretches kept so far: order-0, counts halved as
// they grow so that recent ones weigh most. Starts out expecting agreement.
class DiffModel {
 public:
  DiffModel() {
    count_.fill(0);
    count_[0] = 256;
    total_ = 256;
  }
  void Add(uint8_t d) {
    ++count_[d];
    if (++total_ >= kDiffCountLimit) {
      total_ = 0;
      for (int& c : count_) total_ += (c >>= 1);
    }
  }
  // Bits for each value, from the counts now; one count's floor each.
  void Refresh() {
    const auto& lg = log2Table();
    float all = lg[static_cast<std::size_t>(total_) + 256];
    for (int i = 0; i < 256; ++i) cost_[i] = all - lg[static_cast<std::size_t>(count_[i]) + 1];
  }
  float Cost(uint8_t d) const { return cost_[d]; }

 private:
  std::array<int, 256> count_;
  int total_;
  std::array<float, 256> cost_{};
};

// The new content over the window before a position, order-1: bits for a
// byte after the one before it. The literal bytes of an archive are mostly
// text and code like the bytes around them.
class LiteralModel {
 public:
  explicit LiteralModel(const uint8_t* p) : p_(p), count_(256 * 256, 0), total_(256, 0) {}
  // Takes in the bytes before `at`, dropping those before the window.
  void MoveTo(int64_t at) {
    for (; end_ < at; ++end_) {
      if (end_ > 0) change(p_[end_ - 1], p_[end_], 1);
      if (end_ > kLiteralWindow)
        change(p_[end_ - kLiteralWindow - 1], p_[end_ - kLiteralWindow], -1);
    }
  }
  float Cost(int64_t at) const {
    const auto& lg = log2Table();
    uint8_t prev = at > 0 ? p_[at - 1] : 0;
    return lg[static_cast<std::size_t>(total_[prev]) + 256] -
           lg[static_cast<std::size_t>(count_[prev * 256 + p_[at]]) + 1];
  }

 private:
  void change(uint8_t prev, uint8_t b, int by) {
    count_[prev * 256 + b] += by;
    total_[prev] += by;
  }

  const uint8_t* p_;
  std::vector<int> count_;
  std::vector<int> total_;
  int64_t end_ = 0;
};

}  // namespace

void SelectEntries(const uint8_t* old, int64_t oldSize, const uint8_t* part,
                   std::vector<Entry>& entries) {
  LiteralModel literal(part);
  DiffModel diffs;
  auto diffAt = [&](int64_t newAt, int64_t oldAt) {
    uint8_t b = part[newAt];
    return oldAt >= 0 && oldAt < oldSize ? static_cast<uint8_t>(b - old[oldAt]) : b;
  };
  std::vector<Entry> out;
  out.reserve(entries.size());
  int64_t newPos = 0, oldPos = 0;
  for (const Entry& e : entries) {
    literal.MoveTo(newPos);
    diffs.Refresh();
    // The stretch of the added bytes that saves the most bits against
    // literal bytes (the best-scoring run): the scan's extensions keep
    // stretches where half the bytes agree, which in code often cost more
    // as differences than as literals.
    float best = 0, run = 0;
    int64_t runFrom = 0, lo = 0, hi = 0;
    for (int64_t i = 0; i < e.add; ++i) {
      uint8_t d = diffAt(newPos + i, oldPos + i);
      float gain = literal.Cost(newPos + i) - kDiffWeight * diffs.Cost(d);
      run += d == 0 ? std::max(gain, kAgreeMinBits) : gain;
      if (run <= 0) {
        run = 0;
        runFrom = i + 1;
      } else if (run > best) {
        best = run;
        lo = runFrom;
        hi = i + 1;
      }
    }
    // An entry kept costs its triple, the seek that leads to it and the
    // one that leads from it to the next; folded, the seeks on either side
    // become one. Counting both sides drops the short visits to another
    // copy of the content, which cost two long seeks.
    int64_t before = out.empty() ? 0 : out.back().seek;
    double entryBits = kEntryBits + seekBits(before + lo) + seekBits(e.add - hi + e.seek) -
                       seekBits(before + e.add + e.seek);
    if (best <= entryBits) lo = hi = e.add;

    // Bytes before the stretch join the previous entry's inserted bytes.
    if (lo > 0) {
      if (out.empty()) out.push_back(Entry{});
      out.back().insert += lo;
      out.back().seek += lo;
      newPos += lo;
      oldPos += lo;
    }
    Entry kept{hi - lo, e.add - hi + e.insert, e.add - hi + e.seek};
    if (kept.add > 0 || out.empty()) {
      for (int64_t i = 0; i < kept.add; ++i) diffs.Add(diffAt(newPos + i, oldPos + i));
      out.push_back(kept);
    } else {
      out.back().insert += kept.insert;
      out.back().seek += kept.seek;
    }
    newPos += kept.add + kept.insert;
    oldPos += kept.add + kept.seek;
  }
  entries.swap(out);
}

}  // namespace bsdiff
