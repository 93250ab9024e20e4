// "patch": makes a new file from an old file and a bsdiff 4 patch.
#include "bspatch/bspatch.h"
#include "options.h"
#include "stop_report.h"

namespace client {

// Each opened file moves into `files` at once, so a stop raised later still closes it.
void RunPatch(const Options& opts) {
  if (opts.old.empty() || opts.newPath.empty() || opts.patch.empty()) {
    RaiseStop("缺少必须参数 old new 或 patch");
  }
  OpenFiles files;
  auto [oldOpened, oldErr] = sys::File::OpenRead(opts.old);
  if (oldErr) RaiseStop(oldErr);
  sys::File& oldFile = files.Hold(std::move(oldOpened));

  // The new path is emptied before the patch is opened, so a failure from here on may leave it
  // empty or partly written, not with its former content.
  auto [newOpened, newErr] = sys::File::CreateTruncate(opts.newPath);
  if (newErr) RaiseStop(newErr);
  sys::File& newFile = files.Hold(std::move(newOpened));

  auto [patchOpened, patchErr] = sys::File::OpenRead(opts.patch);
  if (patchErr) RaiseStop(patchErr);
  sys::File& patchFile = files.Hold(std::move(patchOpened));

  if (sys::Error err = bspatch::Apply(oldFile, newFile, patchFile)) RaiseStop(err);
  // A write error that shows only at close still fails the command.
  files.CloseAll();
}

}  // namespace client
