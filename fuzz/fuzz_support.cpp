/*
 * Gives the fuzz targets scratch files, fixtures and a common way to fail. The scratch folder and
 * the key set are made on first use and kept in function statics, so later inputs in the process
 * reuse them and overwrite files of the same name. A failed open or write ends in PropertyFailed,
 * which aborts, so callers have no error to check.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz {
namespace {

std::string makeScratch() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/kavrel-fuzz-XXXXXX";
  // mkdtemp replaces the six X's inside tmpl itself, so tmpl holds the real path only after this
  // call.
  if (!mkdtemp(tmpl.data())) PropertyFailed("cannot make a scratch folder");
  static std::string removeAtExit;
  removeAtExit = tmpl;
  // atexit takes a plain function, so the lambda captures nothing and reads the static string.
  // That string was constructed before this registration and so is destroyed after the handler has
  // run.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(removeAtExit, ec);
  });
  return tmpl;
}

}  // namespace

void PropertyFailed(const std::string& what) {
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  std::abort();
}

std::string ScratchPath(const std::string& name) {
  static const std::string dir = makeScratch();
  return dir + "/" + name;
}

void WriteFileOrDie(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Buffered bytes may fail only when they are flushed, so the stream is tested after the flush.
  if (!out.flush()) PropertyFailed("cannot write " + path);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) PropertyFailed("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string DataDir() { return KAVREL_FUZZ_DATA_DIR; }

const key::KeySet& FixedKeySet() {
  static const key::KeySet keys = [] {
    key::KeySet k = key::LoadKeySet(DataDir() + "/keyset.json");
    if (auto err = k.Usable(key::KeyUse::kAll)) PropertyFailed(err.message());
    return k;
  }();
  return keys;
}

}  // namespace fuzz
