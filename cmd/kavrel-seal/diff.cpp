#include "diff.h"

#include "bsdiff/bsdiff.h"
#include "staging.h"
#include "sys/file.h"
#include "sys/memory.h"

namespace seal {

sys::Error CheckDiffMemory(std::uint64_t oldSize, std::uint64_t newSize, std::uint64_t available) {
  const std::uint64_t needed = bsdiff::MemoryNeeded(oldSize, newSize);
  if (needed <= available) return {};
  return sys::Error("diff: needs " + std::to_string(needed) +
                    " bytes of memory for an old file of " + std::to_string(oldSize) +
                    " bytes and a new file of " + std::to_string(newSize) + " bytes; " +
                    std::to_string(available) + " bytes available");
}

sys::Error Diff(const std::string& oldPath, const std::string& newPath, const std::string& out) {
  auto [oldFile, err] = sys::File::OpenRegular(oldPath);
  if (err) return err;
  auto [newFile, nerr] = sys::File::OpenRegular(newPath);
  if (nerr) return nerr;
  auto [oldSize, oserr] = oldFile.Size();
  if (oserr) return oserr;
  auto [newSize, nserr] = newFile.Size();
  if (nserr) return nserr;
  // On 64-bit Linux a pair beyond memory is allocated all the same
  // (overcommit) and the OOM killer ends the run; a refusal says why. When
  // the figure cannot be read, an allocation that fails still ends the run
  // with a message.
  if (auto [available, aerr] = sys::AvailableMemory(); !aerr) {
    if (auto merr = CheckDiffMemory(oldSize, newSize, available)) return merr;
  }
  auto [oldBytes, rerr] = sys::ReadAll(oldFile);
  if (rerr) return rerr;
  auto [newBytes, rnerr] = sys::ReadAll(newFile);
  if (rnerr) return rnerr;
  oldFile.Close();
  newFile.Close();
  auto [patch, perr] =
      bsdiff::MakePatch(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
  if (perr) return perr;
  auto [staged, serr] = stage(out, patch);
  if (serr) return serr;
  return commit({staged});
}

}  // namespace seal
