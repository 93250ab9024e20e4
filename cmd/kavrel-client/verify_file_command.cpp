// "verify-file": hands a protected file's payload to the Kavrel process that
// started this run, and to no one else.
#include "options.h"
#include "stop_report.h"
#include "sys/process.h"
#include "sys/stdio.h"

namespace client {

void RunVerifyFile(const Options& opts, const key::KeySet& keys) {
  if (opts.in.empty() || opts.token.empty()) RaiseStop("缺少必须参数 in 或 token");
  if (sys::Error err = keys.Usable(key::KeyUse::kOpen)) RaiseStop(err);

  key::CheckAnswer caller = key::VerifyProcess(keys, sys::ParentPid(), opts.token);
  if (caller.err) RaiseStop(caller.err, opts.token);
  if (!caller.yes) RaiseStop("验证Kavrel失败,客户端可能已经被非法修改!!");

  auto [payload, err] = key::VerifyFile(keys, opts.in);
  if (err) RaiseStop(err, opts.in);
  // The reader may have gone away; that is its business, not a failure here.
  sys::WriteStream(sys::Stream::kStdout,
                   std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace client
