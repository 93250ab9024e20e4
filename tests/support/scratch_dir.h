// A fresh folder for one test, removed with everything in it when the test
// ends, pass or fail; and small file helpers for fixtures.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace testing_support {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name, in the platform's form.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

void WriteFileBytes(const std::string& path, std::string_view bytes);
std::string ReadFileBytes(const std::string& path);  // fails the test when unreadable
bool FileExists(const std::string& path);
// The names of the entries in a folder, to check what a run left there.
std::set<std::string> FileNames(const std::string& dir);
// Sets the file's length to `size` without writing the new part, so a
// file of gigabytes costs no disk space on a file system with sparse files.
void ExtendSparse(const std::string& path, std::uint64_t size);

// Value of an environment variable that the build hands to the test; fails
// the test when it is not set.
std::string RequiredEnv(const char* name);

}  // namespace testing_support
