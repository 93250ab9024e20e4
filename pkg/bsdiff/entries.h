// The generator's control entries and the pass that chooses which of them a
// patch keeps.
#pragma once

#include <cstdint>
#include <vector>

namespace bsdiff {

// One control triple as bspatch reads it: add `add` bytes (old + diff),
// insert `insert` new bytes, then move the old position by `seek`.
struct Entry {
  std::int64_t add = 0, insert = 0, seek = 0;
};

// Keeps of each entry's added stretch only the run that saves more bits as
// differences than its bytes would cost as literals, and only when that
// saving pays for the entry's own control triple (estimates of compressed
// size, see entries.cpp); the bytes around the run become literal (extra)
// bytes. A stretch not worth its entry folds entirely: its bytes and the
// entry's inserted bytes join the previous entry's inserted bytes, and its
// moves of the old position join that entry's seek, so the entries still
// cover `part` exactly and end at the same old position. `part` is the new
// content the entries cover, starting at old position 0; `old` is the whole
// old content. The result depends on the entries and the contents only.
void SelectEntries(const std::uint8_t* old, std::int64_t oldSize, const std::uint8_t* part,
                   std::vector<Entry>& entries);

}  // namespace bsdiff
