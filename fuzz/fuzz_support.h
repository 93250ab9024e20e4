// Shared pieces of the fuzz targets: a scratch folder for inputs that the
// code under test reads by path, the fixed key set, and a hard stop for a
// broken property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "key/keyset.h"

namespace fuzz {

// Stops the run so that libFuzzer saves the input.
[[noreturn]] void PropertyFailed(const std::string& what);

// A path in this process's scratch folder (on a memory file system where
// there is one), removed with the folder when the process exits.
std::string ScratchPath(const std::string& name);
// Replaces the file at `path` with the bytes.
void WriteFileOrDie(const std::string& path, const std::uint8_t* data, std::size_t size);
std::string ReadFileOrDie(const std::string& path);

// The committed key set under data/, usable for every operation.
const key::KeySet& FixedKeySet();
// The folder of committed fixtures (data/).
std::string DataDir();

}  // namespace fuzz
