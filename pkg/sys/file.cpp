/*
 * Moves open files and half-made replacements between owners, and builds the repeating reads and
 * writes on the single-call Read, ReadAt and Write. A Replacement's bytes go to a staged file
 * beside the target; Commit runs Ready, Rename and SyncRenamed in that order and stops at the
 * first error. A non-empty staged_ marks a file still to be removed: Rename clears it on success,
 * and discard, run by the destructor and by move assignment, deletes what it still names. The
 * whole-file readers check the reported size first, yet trust only what the reads deliver.
 */
#include <limits>

#include "sys/file.h"
#include "sys/path.h"
#include "sys/secure_random.h"

namespace sys {

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Otherwise both objects would close the same handle, which by the second close might already
  // belong to another file.
  other.handle_ = invalidHandle();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = invalidHandle();
  }
  return *this;
}

File::~File() { Close(); }

Replacement::Replacement(Replacement&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      staged_(std::move(other.staged_)),
      mode_(other.mode_),
      ready_(other.ready_) {
  // A moved-from string is not guaranteed to be empty, and a name left here would make the other
  // destructor remove the file this object now owns.
  other.staged_.clear();
}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten: once staged_ is replaced, nothing knows which
    // old file to remove.
    discard();
    file_ = std::move(other.file_);
    target_ = std::move(other.target_);
    staged_ = std::move(other.staged_);
    mode_ = other.mode_;
    ready_ = other.ready_;
    other.staged_.clear();
  }
  return *this;
}

Replacement::~Replacement() { discard(); }

void Replacement::discard() {
  if (staged_.empty()) return;
  // Closed first, because Windows does not remove an open file that is not shared for deletion.
  file_.Close();
  RemoveFile(staged_);
  staged_.clear();
}

Result<std::string> Replacement::stagingName(const std::string& target) {
  unsigned char random[8];
  if (Error err = SecureRandom(random, sizeof random)) return {{}, err};
  static const char kHex[] = "0123456789abcdef";
  std::string name = target + kStagingInfix;
  for (unsigned char b : random) {
    // High half first: the byte 0x3f adds "3" and then "f".
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return {name, {}};
}

Error Replacement::Rename() {
  if (Error err = RenameFile(staged_, target_)) return err;
  // Reached only on success, so after a failed rename the name is still there for another try or
  // for discard.
  staged_.clear();
  return {};
}

Error Replacement::Commit() {
  // Ready closes the file, so it cannot run twice; a caller that has already run it goes straight
  // to the rename.
  if (!ready_) {
    if (Error err = Ready()) return err;
  }
  if (Error err = Rename()) return err;
  return SyncRenamed();
}

Error Replacement::SyncRenamed() const {
  auto sep = target_.find_last_of(std::string(1, kPathSeparator) + "/");
  // The separator is kept, so "/x" gives "/" and not an empty name; "a/b" gives "a/" and a bare
  // "b" gives ".".
  std::string dir = sep == std::string::npos ? "." : target_.substr(0, sep + 1);
  return SyncFolder(dir);
}

bool File::isOpen() const { return handle_ != invalidHandle(); }

Error File::WriteAll(const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    auto [written, err] = Write(p, n);
    if (err) return err;
    // A write that takes nothing would never finish.
    if (written == 0) return Error("write " + path_ + ": short write");
    // After a write that takes 4 of 10 bytes, p stands at the fifth byte and 6 are left.
    p += written;
    n -= written;
  }
  return {};
}

Error ReadFull(File& f, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto [k, err] = f.Read(p + got, n - got);
    if (err) return err;
    // Of 8 bytes wanted, a file with none left gives "EOF", and one that ends after 5 gives
    // "unexpected EOF".
    if (k == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += k;
  }
  return {};
}

Error ReadFullAt(File& f, void* buf, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto [k, err] = f.ReadAt(p + got, n - got, offset + got);
    if (err) return err;
    if (k == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += k;
  }
  return {};
}

Error CheckFitsInMemory(std::uint64_t n, const char* what) {
  // Half the address space is the most one buffer can hope to get.
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max() / 2;
  if (n > kMax) {
    return Error(std::string(what) + " of " + std::to_string(n) +
                 " bytes is too large to hold in memory");
  }
  return {};
}

Result<Bytes> ReadAll(File& f) {
  auto [size, serr] = f.Size();
  if (serr) return {{}, serr};
  // Comes before the cast below, which would cut a larger size short where size_t has 32 bits.
  if (auto err = CheckFitsInMemory(size, f.path().c_str())) return {{}, err};
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    auto [k, err] = f.Read(buf, sizeof buf);
    if (err) return {{}, err};
    if (k == 0) break;
    // Checked again for each piece, as the file may have grown since its size was taken.
    if (auto cerr = CheckFitsInMemory(std::uint64_t{out.size()} + k, f.path().c_str())) {
      return {{}, cerr};
    }
    out.insert(out.end(), buf, buf + k);
  }
  return {std::move(out), {}};
}

Result<Bytes> ReadWholeFile(const std::string& path) {
  auto [f, err] = File::OpenRegular(path);
  if (err) return {{}, err};
  auto res = ReadAll(f);
  f.Close();
  return res;
}

SmallFile ReadSmallFile(const std::string& path, std::size_t maxSize) {
  auto [f, err] = File::OpenRegular(path);
  if (err) return {{}, false, err};
  auto [size, serr] = f.Size();
  if (serr) return {{}, false, serr};
  if (size > maxSize) return {{}, true, {}};
  // One byte more than allowed, so that a file grown since is caught too.
  Bytes bytes(maxSize + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto [k, rerr] = f.Read(bytes.data() + got, bytes.size() - got);
    if (rerr) return {{}, false, rerr};
    if (k == 0) break;
    got += k;
  }
  // With a limit of 100 the buffer holds 101 bytes: a full buffer means too large, while 100 or
  // fewer are the whole file.
  if (got > maxSize) return {{}, true, {}};
  bytes.resize(got);
  return {std::move(bytes), false, {}};
}

}  // namespace sys
