#include "copy_file.h"

#include <cstdint>
#include <vector>

#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/quote.h"
#include "sys/system_error.h"

namespace client {
namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;
// Writeback is started every this many bytes, so that the closing flush
// overlaps with the copy instead of waiting for all of it.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

sys::Error copyStream(sys::File& in, sys::File& out) {
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  std::uint64_t written = 0, handedOff = 0;
  for (;;) {
    auto [got, err] = in.Read(buf.data(), buf.size());
    if (err) return err;
    if (got == 0) return {};
    if (auto werr = out.WriteAll(buf.data(), got)) return werr;
    written += got;
    if (written - handedOff >= kWritebackStep) {
      out.StartWriteback(handedOff, written - handedOff);
      handedOff = written;
    }
  }
}

sys::Error copyFileContents(const std::string& src, const std::string& dst) {
  auto [in, openErr] = sys::File::OpenRead(src);
  if (openErr) return openErr;
  auto [out, createErr] = sys::File::CreateTruncate(dst);
  if (createErr) {
    in.Close();
    return createErr;
  }
  sys::Error err = copyStream(in, out);
  // Success only once the bytes are on the storage device.
  if (!err) err = out.Sync();
  // The destination is closed before the source on every way out; a close
  // failure counts only when nothing failed before it.
  sys::Error closeErr = out.Close();
  if (!err) err = closeErr;
  in.Close();
  return err;
}

}  // namespace

sys::Error CopyFile(const std::string& src, const std::string& dst) {
  auto [srcInfo, srcErr] = sys::Stat(src);
  if (srcErr) return srcErr;
  if (!sys::IsRegular(srcInfo.mode)) {
    return sys::Error("CopyFile: non-regular source file " + srcInfo.name + " (" +
                      sys::Quote(sys::ModeText(srcInfo.mode)) + ")");
  }
  auto [dstInfo, dstErr] = sys::Stat(dst);
  if (dstErr) {
    if (!sys::IsNotExist(dstErr)) return dstErr;
  } else {
    if (!sys::IsRegular(dstInfo.mode)) {
      return sys::Error("CopyFile: non-regular destination file " + dstInfo.name + " (" +
                        sys::Quote(sys::ModeText(dstInfo.mode)) + ")");
    }
    if (sys::SameFile(src, dst)) return {};
  }
  return copyFileContents(src, dst);
}

}  // namespace client
