// Writing asar archives for tests: the layout @electron/asar writes (an
// 8-byte size pickle, a header pickle holding the JSON header padded to 4
// bytes, then the files' bytes), or any header text for the archives no
// packer writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct AsarFile {
  std::string path;  // inside the archive, '/'-separated; folders are made
  std::string bytes;
};

// The archive holding `files`, their bytes in the order given.
std::string MakeAsar(const std::vector<AsarFile>& files);
// The archive around the JSON header `json`, as it is, with `data` after it.
std::string AsarWithHeader(std::string_view json, std::string_view data);
// An app archive: main.js and a package.json whose "version" is `version`,
// with `filler` bytes of another file between them.
std::string AppAsar(std::string_view version, std::size_t filler = 0);

}  // namespace testing_support
