#include "app.h"

#include <exception>
#include <new>

#include "flags.h"
#include "options.h"
#include "stop_report.h"
#include "sys/file.h"
#include "sys/path.h"
#include "sys/process.h"
#include "sys/secure_random.h"
#include "sys/stdio.h"

namespace client {
namespace {

void writeErr(const std::string& text) { sys::WriteStream(sys::Stream::kStderr, text); }

// Set by the module's relaunch(): nobody reads this launch's stderr, so its
// report also goes where the app looks at its next start.
constexpr const char* kRelaunchedBy = "KAVREL_RELAUNCH_FROM";
constexpr const char* kLaunchFailureName = "launch-failure.txt";
constexpr std::size_t kLaunchFailureMaxBytes = 64 * 1024;

// The report, made under a fresh owner-only name in `dir` (the pending
// folder) and renamed onto kLaunchFailureName, so that a reader sees one
// whole report. Best effort: stderr has it already.
void leaveReport(const std::string& dir, std::string text) {
  if (text.size() > kLaunchFailureMaxBytes) text.resize(kLaunchFailureMaxBytes);
  unsigned char random[8];
  if (sys::SecureRandom(random, sizeof random)) return;
  static const char kHex[] = "0123456789abcdef";
  std::string name = "launch-failure-";
  for (unsigned char b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  const std::string staged = sys::JoinPath({dir, name + ".partial"});
  auto [file, err] = sys::File::CreateNew(staged, sys::File::Access::kOwnerOnly);
  if (err) return;
  bool whole = !file.WriteAll(text.data(), text.size()) && !file.Sync();
  whole = !file.Close() && whole;
  if (!whole || sys::RenameFile(staged, sys::JoinPath({dir, kLaunchFailureName}))) {
    sys::RemoveFile(staged);
  }
}

void dispatch(const Options& opts, const key::KeySet& keys) {
  if (opts.method.empty()) RaiseStop("无法确认要执行的操作");
  if (opts.method == "verify-kavrel") {
    RunLaunch(opts, keys);
  } else if (opts.method == "verify-file") {
    RunVerifyFile(opts, keys);
  } else if (opts.method == "patch") {
    RunPatch(opts);
  }
  // Any other method names no operation: a normal, silent end.
}

// Everything from loading the key set to the operation; the exit status for
// an option error or help request, 0 after a normal end. Sets `method` once
// the command line is read, for the report, and `reportDir` for a launch
// that relaunch() started.
int loadParseAndDispatch(const std::vector<std::string>& args, std::string* method,
                         std::string* reportDir) {
  // The key set comes first on every run, before the command line is read.
  key::KeySet keys = key::LoadDefaultKeySet();

  FlagSet flags(args.empty() ? "kavrel-client" : args[0]);
  const std::string& methodValue = flags.Declare("method", "要执行的操作");
  const std::string& keyDir = flags.Declare("key", "加签文件路径");
  const std::string& asar = flags.Declare("asar", "Kavrel的asar文件路径");
  const std::string& bin = flags.Declare("bin", "Kavrel可执行文件路径");
  const std::string& in = flags.Declare("in", "待解密文件");
  const std::string& token = flags.Declare("token", "唯一身份标识");
  const std::string& next = flags.Declare("next", "可选更新");
  const std::string& old = flags.Declare("old", "旧文件");
  const std::string& newPath = flags.Declare("new", "新文件保存路径");
  const std::string& patch = flags.Declare("patch", "补丁文件");

  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  FlagSet::ParseResult parsed = flags.Parse(rest);
  if (parsed.outcome == FlagSet::Outcome::kError) {
    writeErr(parsed.errorLine + "\n" + flags.Usage());
    return 2;
  }
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    writeErr(flags.Usage());
    return 2;
  }

  *method = methodValue;
  // Read before the launch takes the variable out of the environment.
  if (methodValue == "verify-kavrel" && !next.empty() && sys::GetEnv(kRelaunchedBy)) {
    *reportDir = next;
  }
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& kavrelArgs = flags.endedAtDoubleDash() ? flags.rest() : kNone;
  dispatch({methodValue, keyDir, asar, bin, in, token, next, old, newPath, patch, kavrelArgs},
           keys);
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  std::string method;  // stays empty when the run stops before parsing
  std::string first, file, reportDir;
  // Every way out of a run goes through here, key set loading included.
  try {
    return loadParseAndDispatch(args, &method, &reportDir);
  } catch (const StopReport& report) {
    first = report.message;
    file = report.file;
  } catch (const std::bad_alloc&) {
    first = "out of memory";
  } catch (const std::exception& e) {
    first = e.what();
  }
  const std::string text = StopReportText(first, TakeGrownLines(), method, file);
  writeErr(text);
  if (!reportDir.empty()) leaveReport(reportDir, text);
  return 2;
}

}  // namespace client
