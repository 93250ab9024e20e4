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

sys::Error copyFileContents(const std::string& src, const std::string& dst) {
  // The source was a regular file when it was looked at; it must still be
  // one when it is opened, or a pipe swapped in meanwhile would stall us.
  auto [in, openErr] = sys::File::OpenRegular(src);
  if (openErr) return openErr;
  auto [out, createErr] = sys::File::CreateTruncate(dst);
  if (createErr) {
    in.Close();
    return createErr;
  }
  sys::Error err = copyStream(in, &out, nullptr).err;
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

StreamCopy copyStream(sys::File& in, sys::File* out,
                      const std::function<sys::Error(const std::uint8_t*, std::size_t)>& onRead) {
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  std::uint64_t written = 0, handedOff = 0;
  for (;;) {
    auto [got, err] = in.Read(buf.data(), buf.size());
    if (err) return {err, true};
    if (got == 0) return {};
    if (onRead) {
      if (auto oerr = onRead(buf.data(), got)) return {oerr};
    }
    if (!out) continue;
    if (auto werr = out->WriteAll(buf.data(), got)) return {werr};
    written += got;
    if (written - handedOff >= kWritebackStep) {
      out->StartWriteback(handedOff, written - handedOff);
      handedOff = written;
    }
  }
}

sys::Error checkDestination(const std::string& dst) {
  auto [info, err] = sys::Stat(dst);
  if (err) return sys::IsNotExist(err) ? sys::Error() : err;
  if (!sys::IsRegular(info.mode)) {
    return sys::Error("CopyFile: non-regular destination file " + info.name + " (" +
                      sys::Quote(sys::ModeText(info.mode)) + ")");
  }
  return {};
}

sys::Error CopyFile(const std::string& src, const std::string& dst) {
  auto [srcInfo, srcErr] = sys::Stat(src);
  if (srcErr) return srcErr;
  if (!sys::IsRegular(srcInfo.mode)) {
    return sys::Error("CopyFile: non-regular source file " + srcInfo.name + " (" +
                      sys::Quote(sys::ModeText(srcInfo.mode)) + ")");
  }
  if (sys::Error err = checkDestination(dst)) return err;
  if (sys::SameFile(src, dst)) return {};
  return copyFileContents(src, dst);
}

}  // namespace client
