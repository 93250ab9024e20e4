/*
 * Test helpers for a throwaway folder, raw file bytes, sparse lengths and required environment
 * variables. ReadFileBytes and RequiredEnv record a non-fatal failure and still return a string,
 * while WriteFileBytes and ExtendSparse assert, which leaves the helper but not the calling test.
 * The folder's path is the only state, and it is set only once the constructor has made the
 * folder, because the destructor deletes whatever it names.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "sys/path.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include "sys/utf.h"
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace testing_support {

ScratchDir::ScratchDir() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("kc-test-" + std::to_string(gen() % 1000000000000ULL));
    std::error_code ec;
    // False without an error means the name is taken, so another number is tried; a folder that
    // was already there is never adopted, and so never deleted.
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a scratch folder in " << base.string();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Read-only entries made by a test must not keep the folder alive.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before increment() descends, so a folder closed to its owner is opened before its
    // entries are listed.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view name) const {
  return sys::JoinPath({path_, name});
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "cannot read " << path;
  std::ostringstream ss;
  // An empty file sets failbit on `ss`, which does no harm: str() still gives "".
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // Errors count as absent, and so does a link whose target is gone.
  return fs::exists(path, ec);
}

std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
    names.insert(e.path().filename().u8string());
  }
  return names;
}

// Straight through the system call, which leaves the new part unwritten;
// no C runtime layer that might write the zeros out.
void ExtendSparse(const std::string& path, std::uint64_t size) {
#ifdef _WIN32
  HANDLE h = CreateFileW(sys::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot open " << path;
  // Sparse where the file system can, so that NTFS reserves no clusters.
  DWORD unused = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends at the file pointer, so the pointer moves first. The handle is
  // closed before the assertion, which returns on failure.
  bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  ASSERT_TRUE(ok) << "cannot extend " << path;
#else
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << "cannot extend " << path;
#endif
}

std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << "environment variable " << name << " is not set (run the tests through ctest)";
    return "";
  }
  return v;
}

}  // namespace testing_support
