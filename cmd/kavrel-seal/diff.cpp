#include "diff.h"

#include "bsdiff/bsdiff.h"
#include "sys/file.h"
#include "sys/secure_random.h"

namespace seal {

namespace {

// As seal_tool.cpp stages its outputs: a name of its own beside the final
// one, so two runs writing into one folder never share a temporary file.
sys::Error writeStaged(const std::string& out, const sys::Bytes& bytes) {
  unsigned char r[8];
  if (auto err = sys::SecureRandom(r, sizeof r)) return err;
  static const char hex[] = "0123456789abcdef";
  std::string tmp = out + ".partial-";
  for (unsigned char c : r) {
    tmp += hex[c >> 4];
    tmp += hex[c & 15];
  }
  auto [f, err] = sys::File::CreateNew(tmp);
  if (err) return err;
  sys::Error werr = f.WriteAll(bytes.data(), bytes.size());
  if (!werr) werr = f.Sync();
  sys::Error cerr = f.Close();
  if (!werr) werr = cerr;
  if (!werr) werr = sys::RenameFile(tmp, out);
  if (werr) sys::RemoveFile(tmp);
  return werr;
}

}  // namespace

sys::Error Diff(const std::string& oldPath, const std::string& newPath, const std::string& out) {
  auto [oldBytes, err] = sys::ReadWholeFile(oldPath);
  if (err) return err;
  auto [newBytes, nerr] = sys::ReadWholeFile(newPath);
  if (nerr) return nerr;
  auto [patch, perr] =
      bsdiff::MakePatch(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
  if (perr) return perr;
  return writeStaged(out, patch);
}

}  // namespace seal
