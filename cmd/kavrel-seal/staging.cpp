/*
 * Puts outputs in place in two phases: stage writes the whole content to a randomly named sibling
 * and flushes it, and commit renames such siblings onto their final names. Several outputs can
 * thus be staged first and renamed together, or dropped with discard. refuseInputAsOutput compares
 * files on disk, so it has to run before a rename replaces one.
 */
#include "staging.h"

#include <filesystem>

#include "sys/file_info.h"
#include "sys/secure_random.h"
#include "sys/system_error.h"

namespace seal {

sys::Result<std::string> stagingName(const std::string& path) {
  unsigned char r[8];
  if (auto err = sys::SecureRandom(r, sizeof r)) return {{}, err};
  static const char hex[] = "0123456789abcdef";
  // The name stays in the target's folder, so the later rename does not cross file systems. The 8
  // random bytes become 16 hex digits.
  std::string name = path + ".partial-";
  for (unsigned char c : r) {
    name += hex[c >> 4];
    name += hex[c & 15];
  }
  return {name, {}};
}

sys::Error writeFlushed(const std::string& tmp, const void* bytes, std::size_t n,
                        sys::File::Access access) {
  auto [f, err] = sys::File::CreateNew(tmp, access);
  if (err) return err;
  sys::Error werr = f.WriteAll(bytes, n);
  if (!werr) werr = f.Sync();
  sys::Error cerr = f.Close();
  if (!werr) werr = cerr;
  // Reached only for a file that CreateNew made here; when creation fails, whatever holds that
  // name is left alone.
  if (werr) sys::RemoveFile(tmp);
  return werr;
}

sys::Error forTarget(const sys::Error& err, const std::string& tmp, const std::string& path) {
  if (!err) return err;
  std::string dir = std::filesystem::u8path(path).parent_path().u8string();
  // A bare name such as "out.bin" has an empty parent, which means the current folder.
  if (dir.empty()) dir = ".";
  if (auto [info, serr] = sys::Stat(dir); serr && sys::IsNotExist(serr)) {
    return sys::Error("cannot write " + path + ": its folder " + dir + " does not exist");
  }
  std::string m = err.message();
  // The search resumes after the inserted path, so replaced text is not scanned again.
  for (std::size_t at = m.find(tmp); at != std::string::npos; at = m.find(tmp, at + path.size())) {
    m.replace(at, tmp.size(), path);
  }
  return sys::Error(m);
}

sys::Result<Staged> stage(const std::string& path, const sys::Bytes& bytes) {
  auto [tmp, err] = stagingName(path);
  if (err) return {{}, err};
  if (auto werr = writeFlushed(tmp, bytes.data(), bytes.size())) {
    return {{}, forTarget(werr, tmp, path)};
  }
  return {{tmp, path}, {}};
}

sys::Error commit(const std::vector<Staged>& files) {
  sys::Error err;
  for (const Staged& f : files) {
    // Once err is set no further rename is tried: the failing file and the later ones are removed,
    // while those already renamed stay.
    if (!err) err = sys::RenameFile(f.tmp, f.path);
    if (err) sys::RemoveFile(f.tmp);
  }
  return err;
}

void discard(const std::vector<Staged>& files) {
  for (const Staged& f : files) sys::RemoveFile(f.tmp);
}

sys::Error refuseInputAsOutput(const std::string& verb, const std::string& output,
                               const std::vector<Input>& inputs) {
  auto [outId, err] = sys::GetFileId(output);
  // An output that does not exist yet has no identity to share with an input.
  if (err) return {};
  for (const Input& in : inputs) {
    auto [inId, ierr] = sys::GetFileId(in.path);
    if (!ierr && inId == outId) {
      return sys::Error(verb + ": " + output + " is the same file as " + in.flag + " " + in.path +
                        "; an output never replaces an input");
    }
  }
  return {};
}

}  // namespace seal
