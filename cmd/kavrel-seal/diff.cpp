#include "diff.h"

#include "bsdiff/bsdiff.h"
#include "staging.h"
#include "sys/file.h"

namespace seal {

sys::Error Diff(const std::string& oldPath, const std::string& newPath, const std::string& out) {
  auto [oldBytes, err] = sys::ReadWholeFile(oldPath);
  if (err) return err;
  auto [newBytes, nerr] = sys::ReadWholeFile(newPath);
  if (nerr) return nerr;
  auto [patch, perr] =
      bsdiff::MakePatch(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
  if (perr) return perr;
  auto [staged, serr] = stage(out, patch);
  if (serr) return serr;
  return commit({staged});
}

}  // namespace seal
