// The bsdiff 4 patch applier ("BSDIFF40" patches, bzip2-compressed blocks).
#pragma once

#include "sys/error.h"
#include "sys/file.h"

namespace bspatch {

// The failure for a patch that is not a well-formed bsdiff 4 patch for its
// new size: bad magic, a negative header number, a control triple that
// reaches outside the new file or has a negative length, or a diff or extra
// block that ends early or is not valid bzip2.
inline constexpr const char* kCorruptPatch = "corrupt patch";

// Applies a bsdiff 4 patch. Reads oldFile and patchFile from their current
// position (the start, for freshly opened files), builds the new content in
// memory and writes it to newFile in one piece at the end, so after any
// failure before that write newFile has received nothing. Closes none of the
// three files.
//
// Failures other than kCorruptPatch keep the platform's wording: a patch
// shorter than its header or its stored control and diff blocks gives the
// end-of-input failure ("EOF", "unexpected EOF"), and so does a control block
// that ends early; a control block that is not valid bzip2 gives
// "bzip2 data invalid..."; read and write failures pass through.
sys::Error Apply(sys::File& oldFile, sys::File& newFile, sys::File& patchFile);

}  // namespace bspatch
