// CopyFile: a byte-for-byte copy of one regular file onto a destination path,
// reported as done only once the copy is flushed to disk and closed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sys/error.h"
#include "sys/file.h"

// <windows.h> maps CopyFile to CopyFileW.
#ifdef CopyFile
#undef CopyFile
#endif

namespace client {

// Copies `src` onto `dst`, creating or truncating `dst`.
// - A failure to stat either path is returned unchanged (an absent `dst` is
//   no failure: it is created).
// - A source that is not a regular entry gives
//   "CopyFile: non-regular source file NAME ("MODE")", an existing
//   destination that is not one "CopyFile: non-regular destination file ...".
// - When both paths lead to the same file nothing is written: success.
// After a failure part way, `dst` may hold a leading part of `src`; it is
// neither removed nor restored.
sys::Error CopyFile(const std::string& src, const std::string& dst);

// The refusal of an existing destination that is not a regular file, worded
// as CopyFile words it, or the failure to stat it; none for an absent one.
sys::Error checkDestination(const std::string& dst);

// Streams what is left of `in` into `out` (or nowhere, for nullptr), handing
// each piece to `onRead` first. Written data goes to the device as the copy
// runs, so that a closing flush has little left to wait for.
struct StreamCopy {
  sys::Error err;
  bool readFailed = false;  // err came from reading `in`
};
StreamCopy copyStream(sys::File& in, sys::File* out,
                      const std::function<sys::Error(const std::uint8_t*, std::size_t)>& onRead);

}  // namespace client
