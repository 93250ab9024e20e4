// A Kavrel installation in a scratch folder, for running the built
// kavrel-client end to end: the client with its key set beside it, the
// stand-in Kavrel as the executable, an installed archive, the manifests,
// a protected file and the stand-in's plan.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key/key.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "sys/process.h"

namespace e2e {

#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kExeSuffix = "";
#endif

inline constexpr const char* kCallerRefused = "验证Kavrel失败,客户端可能已经被非法修改!!";

// The diagnostic lines that end a stop report about the file at `path`.
std::string StopDiagnostics(const std::string& method, const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable of this process,
// so that the programs it starts inherit it; the old value is back when the
// object goes.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::optional<std::string>& value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};
std::optional<std::string> GetEnv(const std::string& name);

// The key set every sandbox of this test process shares.
const key::KeySet& Keys();

// Copies a program, keeping it executable.
void CopyProgram(const std::string& from, const std::string& to);
// Seals `payload` as a protected file at `out`.
void SealBytes(std::string_view payload, const std::string& out);
// Writes the manifest for `target` to `out`.
void WriteManifest(const std::string& target, const std::string& out);
std::string HexDecode(const std::string& hex);

// Counts the programs started in a sandbox folder from its construction on,
// as the system saw them (the started program may be terminated before it
// runs a single instruction of its own). Linux: exec events of fanotify,
// which needs CAP_SYS_ADMIN. Windows: the processes of a job object this
// test process joins.
class StartCounter {
 public:
  // `dir`: only programs inside it count (Linux); `exclude`: nor this one.
  StartCounter(const std::string& dir, const std::string& exclude);
  ~StartCounter();
  StartCounter(const StartCounter&) = delete;
  StartCounter& operator=(const StartCounter&) = delete;

  bool Available() const { return available_; }
  std::string WhyUnavailable() const { return why_; }
  // Programs started so far. Linux leaves `exclude` out; a job does not
  // name its processes, so Windows counts every process this test process
  // and its descendants started, `exclude` included.
  int Count();

 private:
  bool available_ = false;
  std::string why_;
  std::string dir_, exclude_;
  int count_ = 0;
#ifdef _WIN32
  unsigned long base_ = 0;
#else
  int fd_ = -1;
#endif
};

class Sandbox {
 public:
  Sandbox();

  std::string operator/(std::string_view rel) const { return dir_ / rel; }

  // The launch command's options, and the folder it runs in ("" keeps the
  // test's own); cases change them before Launch().
  std::string keyDir, asar, bin, next, cwd;
  std::string client;   // the copied kavrel-client
  std::string secret;   // a protected file
  std::string payload;  // its payload
  std::string tmp;      // a temporary folder of this sandbox
  std::string recordPath;
  std::string startedPath;  // the stand-in creates it first thing

  // Rewrites the stand-in's plan; `extraLines` are added as they are.
  void WritePlan(const std::vector<std::string>& files, int parallel, int exitStatus,
                 const std::string& extraLines = "");
  // Makes `tmp` the temporary folder of the programs started from now on
  // (TMPDIR on POSIX, TMP and TEMP on Windows).
  void UseTemp(const std::string& dir);
  // Keeps an environment change until the sandbox goes.
  void SetEnv(const std::string& name, const std::optional<std::string>& value);

  testing_support::RunResult Launch() const;
  // The same launch, to run beside others (RunAll) or to start and leave
  // running (its standard handles on the null device).
  testing_support::Command LaunchCommand() const;
  sys::Process StartLaunch() const;
  testing_support::RunResult VerifyFile(const std::string& in, const std::string& token) const;

  // The stand-in's marks: Started() as soon as it runs, Finished() once it
  // wrote its record. A Kavrel terminated early may have neither, so a test
  // that needs to know whether it was started at all uses StartCounter.
  bool Started() const;
  bool Finished() const;
  nlohmann::json Record() const;  // the stand-in's record; fails the test without one
  // Forgets the marks of an earlier launch.
  void ClearMarks();
  std::vector<std::string> FilesIn(const std::string& dir) const;

 private:
  testing_support::ScratchDir dir_;
  std::vector<std::unique_ptr<EnvOverride>> env_;
};

}  // namespace e2e
