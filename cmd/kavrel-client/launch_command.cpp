// "verify-kavrel": installs a vouched pending update, checks the archive and
// the executable, starts Kavrel with a launch token and waits for it.
#include "copy_file.h"
#include "options.h"
#include "stop_report.h"
#include "sys/clock.h"
#include "sys/file.h"
#include "sys/path.h"
#include "sys/process.h"
#include "token_name.h"

namespace client {

void RunLaunch(const Options& opts, const key::KeySet& keys) {
  if (opts.key.empty() || opts.asar.empty() || opts.bin.empty() || opts.next.empty()) {
    RaiseStop("缺少必须参数 key asar bin next");
  }
  if (sys::Error err = keys.Usable(key::KeyUse::kAll)) RaiseStop(err);

  // A pending pair that its own manifest does not vouch for is no update:
  // the reason does not matter, nothing is installed and nothing is said.
  const std::string nextAsarKey = sys::JoinPath({opts.next, "asar.key"});
  const std::string nextAsar = sys::JoinPath({opts.next, "app.asar"});
  if (key::VerifyKavrelAsar(keys, nextAsarKey, nextAsar).yes) {
    if (sys::Error err = CopyFile(nextAsarKey, sys::JoinPath({opts.key, "asar.key"}))) {
      RaiseStop(err);
    }
    if (sys::Error err = CopyFile(nextAsar, opts.asar)) RaiseStop(err);
  }

  if (key::CheckAnswer check = key::VerifyKavrel(keys, opts.key, opts.asar, opts.bin); check.err) {
    RaiseStop(check.err);
  }

  std::int64_t t1 = sys::WallClockNanos();
  std::int64_t t2 = sys::WallClockNanos();
  auto [name, nameErr] = TokenFileName(t1, t2);
  if (nameErr) RaiseStop(nameErr);
  const std::string tokenPath = sys::JoinPath({sys::TempDir(), name});

  auto [kavrel, startErr] = sys::StartVerifiedProgram(opts.bin, {"--token", tokenPath});
  if (startErr) RaiseStop(startErr);

  // Without a token Kavrel is of no use; it must not run on.
  if (key::AuthProcess(keys, kavrel.pid(), tokenPath)) kavrel.Terminate();
  kavrel.Wait();
  sys::RemoveFile(tokenPath);
}

}  // namespace client
