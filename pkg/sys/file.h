// Files: an owning handle with explicit, checked close, and whole-file reads.
// Sizes and offsets are 64-bit on every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/error.h"

namespace sys {

using Bytes = std::vector<std::uint8_t>;

class File {
 public:
#ifdef _WIN32
  using Handle = void*;
#else
  using Handle = int;
#endif

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();  // closes, ignoring a failure; call Close() where it matters

  // Opens an existing file for reading (sharing read and write on Windows).
  static Result<File> OpenRead(const std::string& path);
  // The same for a file the caller expects to be a regular file. A named
  // pipe, device, socket or folder is refused with "open PATH: not a regular
  // file", and the open never waits for a pipe's other end.
  static Result<File> OpenRegular(const std::string& path);

  enum class Access { kShared, kOwnerOnly };
  // Creates the file, or truncates it to length 0, for reading and writing.
  // kOwnerOnly (POSIX): no following of a final symbolic link; an existing
  // entry is taken only when it is a regular file owned by the effective
  // user, and the file has mode 0600 afterwards, also when it existed.
  static Result<File> CreateTruncate(const std::string& path, Access access = Access::kShared);
  // Creates a new file for reading and writing; fails when anything,
  // a symbolic link included, already has that name.
  static Result<File> CreateNew(const std::string& path, Access access = Access::kShared);

  bool isOpen() const;
  Handle handle() const { return handle_; }
  const std::string& path() const { return path_; }

  // One read; 0 bytes at the end of the file.
  Result<std::size_t> Read(void* buf, std::size_t n);
  // One read at `offset`, leaving the read position as it was; 0 bytes at
  // or past the end.
  Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t offset);
  // One write call; may take fewer bytes than given.
  Result<std::size_t> Write(const void* buf, std::size_t n);
  // Writes again until every byte is written; a write that takes nothing
  // fails with "write PATH: short write".
  Error WriteAll(const void* buf, std::size_t n);
  // Flushes the file's data to the storage device.
  Error Sync();
  // Asks the system to start writing a written range to the device now, so
  // that a later Sync has less left to wait for. Only a hint: no failure.
  void StartWriteback(std::uint64_t offset, std::uint64_t length);
  // Moves back to the first byte, for a second pass over the file.
  Error Rewind();
  // Size of the open file.
  Result<std::uint64_t> Size();
  // How many names the open file has.
  Result<std::uint64_t> LinkCount();
  // Closes the handle. Closing a closed file is a no-op success.
  Error Close();

 private:
  friend class Replacement;
  File(Handle h, std::string path) : handle_(h), path_(std::move(path)) {}
  static Handle invalidHandle();
  Handle handle_ = invalidHandle();
  std::string path_;
};

// A new file beside `target` that takes its place in one step once it is
// whole: a reader of `target` sees the old file or the new one, never a mix,
// and one that has the old file open keeps reading the old bytes. The new
// file is `target` + ".installing-" + 16 random hex digits, readable and
// writable by its owner alone (POSIX mode 0600; Windows: not shared while
// open) until it is ready, when it takes the target's permissions. Callers
// keep two writers of one target apart. Failures of the create and of
// writes name `target`, which is what the caller is writing.
class Replacement {
 public:
  // Fails as writing `target` in place would: an existing target that
  // cannot be opened for writing (read-only file, folder or mount) fails
  // with that open's text, and so does a folder where nothing can be made.
  // The kind of an existing target is the caller's to check.
  static Result<Replacement> Begin(const std::string& target);

  Replacement() = default;
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&& other) noexcept;
  ~Replacement();  // removes the new file unless it was renamed

  File& file() { return file_; }
  const std::string& stagedPath() const { return staged_; }
  const std::string& target() const { return target_; }

  // Flushes the new file, gives it the target's permissions (those it had
  // at Begin; for a new target 0666 less the umask) and closes it.
  Error Ready();
  // Renames the ready file onto the target. On failure it stays staged.
  Error Rename();
  // Flushes the target's folder, so that a rename survives a power cut.
  Error SyncRenamed() const;
  // Ready(), Rename() and SyncRenamed().
  Error Commit();

 private:
  static constexpr const char* kStagingInfix = ".installing-";
  static Result<std::string> stagingName(const std::string& target);
  friend void RemoveStaleStaging(const std::string& target);
  void discard();
  File file_;
  std::string target_, staged_;
  std::uint32_t mode_ = 0;
  bool ready_ = false;
};

// Removes what runs cut short left at `target`'s staging names, as far as
// it can: files only, failures ignored. For the one writer of `target`.
void RemoveStaleStaging(const std::string& target);

// Gives the file at `existing` a second name `name` (a hard link), which
// must not exist yet.
Error LinkFile(const std::string& existing, const std::string& name);

// Flushes a folder's entries (POSIX); Windows writes renames through.
Error SyncFolder(const std::string& dir);

// Reads n bytes exactly: "EOF" when none were there, "unexpected EOF" when
// the file ended part way.
Error ReadFull(File& f, void* buf, std::size_t n);

// The same at `offset`, by File::ReadAt.
Error ReadFullAt(File& f, void* buf, std::size_t n, std::uint64_t offset);

// Reads a whole regular file (see File::OpenRegular) into memory. A file
// too large for this process's address space is refused before anything is
// allocated.
Result<Bytes> ReadWholeFile(const std::string& path);

// A small regular file read whole, or only the news that it is larger than
// the caller's limit: then nothing beyond limit + 1 bytes is read.
struct SmallFile {
  Bytes bytes;
  bool tooLarge = false;
  Error err;
};
SmallFile ReadSmallFile(const std::string& path, std::size_t maxSize);
// Reads everything left in an open file.
Result<Bytes> ReadAll(File& f);

// Removes a file.
Error RemoveFile(const std::string& path);

// Renames a file in one step, replacing `to` if it exists: a reader of `to`
// sees the old file or the new one, never a mix. Both must be on one volume.
Error RenameFile(const std::string& from, const std::string& to);
// The same, except that it fails when `to` exists ("rename FROM TO: TEXT"
// with the system's "file exists" text): a new file that never replaces one.
Error RenameNoReplace(const std::string& from, const std::string& to);

// Refuses a 64-bit length that does not fit into this process's memory.
Error CheckFitsInMemory(std::uint64_t n, const char* what);

}  // namespace sys
