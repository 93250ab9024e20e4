// Stat of a path (symbolic links followed), mode texts and file identity.
#pragma once

#include <cstdint>
#include <string>

#include "sys/error.h"
#include "sys/file.h"

namespace sys {

// Kind properties, in the order of their letters in "dalTLDpSugct", then the
// nine permission bits (owner rwx, group rwx, others rwx).
enum ModeBits : std::uint32_t {
  kModeDir = 1u << 31,         // d
  kModeAppend = 1u << 30,      // a
  kModeExclusive = 1u << 29,   // l
  kModeTemporary = 1u << 28,   // T
  kModeSymlink = 1u << 27,     // L
  kModeDevice = 1u << 26,      // D
  kModeNamedPipe = 1u << 25,   // p
  kModeSocket = 1u << 24,      // S
  kModeSetuid = 1u << 23,      // u
  kModeSetgid = 1u << 22,      // g
  kModeCharDevice = 1u << 21,  // c
  kModeSticky = 1u << 20,      // t
  kModePerm = 0777,
};

struct FileInfo {
  // Last element of the path the stat ended at: the given path, or the
  // target of the last symbolic link followed.
  std::string name;
  std::uint32_t mode = 0;
};

// Stat following symbolic links.
// POSIX: stat(); a failure reads "stat PATH: text".
// Windows: GetFileAttributesExW, a reparse point opened and followed; a
// failure reads "GetFileAttributesEx PATH: text". The path "NUL" is the null
// device. Attributes give the mode: rw for all three classes, no w with the
// read-only attribute, a folder adds d and x for all three.
// Failures keep their system code, so IsNotExist() works on them.
Result<FileInfo> Stat(const std::string& path);

// Kind letters (or "-") followed by the nine permission characters.
std::string ModeText(std::uint32_t mode);

// Not a folder, symbolic link, device, named pipe or socket.
bool IsRegular(std::uint32_t mode);

// Volume serial number plus file index (Windows), st_dev plus st_ino (POSIX).
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};
// Identity of the entry a path leads to (symbolic links followed); folders
// work too.
Result<FileId> GetFileId(const std::string& path);

// Identity of an open file.
Result<FileId> GetFileId(const File& f);

// True only when both identities can be read and are equal.
bool SameFile(const std::string& a, const std::string& b);

// Last element of a path: trailing separators dropped; "." for an empty
// path; a lone separator for a path made only of separators.
std::string BaseName(const std::string& path);

}  // namespace sys
