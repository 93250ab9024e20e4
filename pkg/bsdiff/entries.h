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

// Folds into literal (extra) bytes every entry whose added stretch costs the
// patch more than its bytes would as literals: the entry's own control
// triple plus the differences, against the bytes themselves, each estimated
// by its compressed size (see entries.cpp). A folded entry's stretch and
// inserted bytes join the previous entry's inserted bytes, and its moves of
// the old position join that entry's seek, so the entries still cover `part`
// exactly and end at the same old position. `part` is the new content the
// entries cover, starting at old position 0; `old` is the whole old content.
// The result depends on the entries and the contents only.
void SelectEntries(const std::uint8_t* old, std::int64_t oldSize, const std::uint8_t* part,
                   std::vector<Entry>& entries);

}  // namespace bsdiff
