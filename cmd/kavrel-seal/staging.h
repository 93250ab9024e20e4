// How kavrel-seal writes its outputs: each staged beside its final name
// under a name of its own (NAME.partial-RANDOM), flushed, then renamed, so
// that a reader of the final name, or a run cut short, finds the old file
// whole or the new one whole, and two runs writing into one folder never
// share a temporary file.
#pragma once

#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/file.h"

namespace seal {

// A fresh name beside `path` to stage its new content under.
sys::Result<std::string> stagingName(const std::string& path);

// Writes `bytes` into the new file `tmp`, flushed; removes it after a failure.
sys::Error writeFlushed(const std::string& tmp, const void* bytes, std::size_t n,
                        sys::File::Access access = sys::File::Access::kShared);

// A failure to write the staged file `tmp`, told of the file asked for,
// `path`: that its folder does not exist, or the failure with `path` in
// place of the staging name, which the user never chose.
sys::Error forTarget(const sys::Error& err, const std::string& tmp, const std::string& path);

// A file staged beside its final name: whole and flushed, not yet renamed.
struct Staged {
  std::string tmp, path;
};

sys::Result<Staged> stage(const std::string& path, const sys::Bytes& bytes);

// Renames the staged files in their order. After a failure the staged files
// that are left are removed.
sys::Error commit(const std::vector<Staged>& files);

void discard(const std::vector<Staged>& files);

// An input of a verb: its option and the path given.
struct Input {
  const char* flag;
  std::string path;
};

// Refuses an output that leads to the same file as one of `inputs`, however
// its path reaches it (the same name, another spelling, a hard or symbolic
// link): its rename would put the output in the input's place. Checked by
// the files' identities before anything is written. An output or input
// that cannot be looked up passes here; its own read or write reports it.
sys::Error refuseInputAsOutput(const std::string& verb, const std::string& output,
                               const std::vector<Input>& inputs);

}  // namespace seal
