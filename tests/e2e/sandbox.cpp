/*
 * Gives each test a private installation in a scratch folder and runs the real client there as a
 * child process. The Sandbox constructor copies the programs, writes manifests with the test keys
 * and leaves a plan file whose path child processes inherit through the environment. Launches are
 * steered by rewriting that plan and judged by two files it names, the started mark and the
 * record, so these are cleared between launches. Environment changes affect the whole test process
 * until their override objects go. StartCounter separately counts program starts, through a job
 * object on Windows and exec events elsewhere.
 */
#include "e2e/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "key/test_keys.h"
#include "seal_tool.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf.h"
#else
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace fs = std::filesystem;

using testing_support::ReadFileBytes;
using testing_support::RequiredEnv;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::WriteFileBytes;

namespace e2e {
namespace {

// CTest hands Linux paths to the Windows build; Wine maps them to Z:.
std::string nativePath(const std::string& p) {
#ifdef _WIN32
  // "/a/b" becomes "Z:\a\b"; an empty path, a relative one or one with a drive letter passes
  // through unchanged.
  if (!p.empty() && p[0] == '/') {
    std::string out = "Z:" + p;
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }
#endif
  return p;
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
#ifdef _WIN32
  std::wstring wname = sys::Widen(name);
  // With no buffer the call returns the size including the final NUL, so a variable that is set
  // but empty gives 1 and only a missing one gives 0.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  // The second call returns the length without the NUL; cutting to it keeps the terminator out of
  // the string.
  buf.resize(n);
  return sys::Narrow(buf);
#else
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

namespace {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The Win32 block is what CreateProcessW hands on; the C runtime's copy is
  // what getenv in this process reads. Keep both in step.
  std::wstring wname = sys::Widen(name);
  SetEnvironmentVariableW(wname.c_str(), value ? sys::Widen(*value).c_str() : nullptr);
  // An empty value is how _wputenv_s removes a variable.
  _wputenv_s(wname.c_str(), value ? sys::Widen(*value).c_str() : L"");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

// The old value is looked up through name_, because the parameter has been moved from, and before
// setEnv replaces it.
EnvOverride::EnvOverride(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  setEnv(name_, value);
}

// A variable that was unset before is removed again, not left empty.
EnvOverride::~EnvOverride() { setEnv(name_, old_); }

const key::KeySet& Keys() { return keytest::Keys(); }

// A failed ASSERT returns from this helper only: the test is marked as failed, but the caller
// carries on.
void CopyProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(nativePath(from), to, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << "copy " << from << " to " << to << ": " << ec.message();
  // This replaces the whole mode and gives other users nothing, so a test that runs the copy as
  // another user must widen it first.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
}

// Seal works from file to file, so the payload passes through a plain file beside the output,
// removed after sealing so that it does not show up in folder listings.
void SealBytes(std::string_view payload, const std::string& out) {
  const std::string plain = out + ".plain";
  WriteFileBytes(plain, payload);
  sys::Error err = seal::Seal(Keys(), plain, out);
  ASSERT_FALSE(err) << err.message();
  fs::remove(plain);
}

void WriteManifest(const std::string& target, const std::string& out) {
  sys::Error err = seal::Manifest(Keys(), target, out);
  ASSERT_FALSE(err) << err.message();
}

// Takes two digits at a time, so "0d0a" gives CR LF. An odd last digit is dropped, and a pair such
// as "zz" makes stoi throw.
std::string HexDecode(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

#ifdef _WIN32
namespace {

// One job for the whole test process: a process cannot leave its job.
HANDLE processJob() {
  // Created on first use and kept open until the process ends. A failure is remembered as null, so
  // later counters report it too.
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j && !AssignProcessToJobObject(j, GetCurrentProcess())) {
      CloseHandle(j);
      j = nullptr;
    }
    return j;
  }();
  return job;
}

unsigned long totalProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return 0;
  }
  // This total includes processes that have already ended, so a short-lived child is still
  // counted.
  return info.TotalProcesses;
}

}  // namespace

StartCounter::StartCounter(const std::string& dir, const std::string& exclude)
    : dir_(dir), exclude_(exclude) {
  HANDLE job = processJob();
  if (!job) {
    why_ = "this process cannot join a job object";
    return;
  }
  // The total already includes this process and earlier children; Count subtracts it, so 5 now and
  // 7 later means 2 starts.
  base_ = totalProcesses(job);
  available_ = true;
}

StartCounter::~StartCounter() = default;

int StartCounter::Count() {
  if (!available_) return 0;
  return static_cast<int>(totalProcesses(processJob()) - base_);
}
#else
// Event paths come back with symlinks resolved, so both paths are resolved here too. The closing
// slash keeps "/t/box/" from matching "/t/box2/kavrel".
StartCounter::StartCounter(const std::string& dir, const std::string& exclude)
    : dir_(fs::canonical(dir).string() + "/"), exclude_(fs::weakly_canonical(exclude).string()) {
  // Unlimited, so the execs of parallel builds cannot overflow the queue.
  fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                      O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    why_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  // Every exec on the folder's mount; the events name the file.
  if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC, AT_FDCWD, dir_.c_str())) {
    why_ = std::string("fanotify_mark: ") + std::strerror(errno);
    return;
  }
  available_ = true;
}

StartCounter::~StartCounter() {
  // The descriptor can be open even when available_ is false, since a failed mark leaves it to be
  // closed here.
  if (fd_ >= 0) ::close(fd_);
}

// Drains the queued events into count_, so repeated calls return a running total. The descriptor
// is non-blocking: an empty queue makes read fail, which ends the loop instead of hanging.
int StartCounter::Count() {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    ssize_t n = available_ ? ::read(fd_, buf, sizeof buf) : -1;
    if (n <= 0) break;
    auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
      // Some events, such as a queue overflow, carry no descriptor. The others each open one here,
      // which must be closed after its link is read.
      if (ev->fd < 0) continue;
      std::error_code ec;
      const std::string path =
          fs::read_symlink("/proc/self/fd/" + std::to_string(ev->fd), ec).string();
      ::close(ev->fd);
      // The mark covers the whole mount, so programs run elsewhere on it are filtered out here, as
      // is the excluded one.
      if (path.rfind(dir_, 0) == 0 && path != exclude_) ++count_;
    }
  }
  return count_;
}
#endif

std::string StopDiagnostics(const std::string& method, const std::string& path) {
  // The path as it is: a Windows path keeps its single backslashes.
  return "\nkavrel-client: stopped, method=\"" + method + "\"\nkavrel-client: file=\"" + path +
         "\"\n";
}

Sandbox::Sandbox() {
  client = dir_ / (std::string("kavrel-client") + kExeSuffix);
  CopyProgram(RequiredEnv("KAVREL_CLIENT"), client);
  WriteFileBytes(dir_ / key::kKeySetFileName, keytest::KeySetJson());

  // A space in the folder name keeps the child's command line honest.
  fs::create_directory(dir_ / "Kavrel App");
  bin = dir_ / (std::string("Kavrel App/kavrel") + kExeSuffix);
  CopyProgram(RequiredEnv("KAVREL_STANDIN"), bin);
  asar = dir_ / "Kavrel App/app.asar";
  WriteFileBytes(asar, "archive version 1\n");

  keyDir = dir_ / "keys";
  fs::create_directory(keyDir);
  // Manifests describe the files as they are now, so a test that later changes the archive or
  // program must write a new one to keep the pair valid.
  WriteManifest(asar, dir_ / "keys/asar.key");
  WriteManifest(bin, dir_ / "keys/bin.key");

  next = dir_ / "next";  // absent until a case makes it
  tmp = dir_ / "tmp";
  fs::create_directory(tmp);

  // No line end, a NUL, bytes that are not UTF-8, and a CR LF that a text
  // mode stream would change.
  payload = std::string("secret\0\xff\xfe\xc3(\r\nend", 17);
  secret = dir_ / "secret.sealed";
  SealBytes(payload, secret);

  recordPath = dir_ / "record.json";
  startedPath = dir_ / "started";
  env_.push_back(std::make_unique<EnvOverride>("KAVREL_STANDIN_PLAN", dir_ / "plan.txt"));
  WritePlan({secret}, 1, 0);
}

// Replaces the whole plan, using the current client and mark paths. WritePlan({}, 1, 3) gives no
// "file" line, then "parallel 1" and "exit 3". Text in extraLines must bring its own line ends.
void Sandbox::WritePlan(const std::vector<std::string>& files, int parallel, int exitStatus,
                        const std::string& extraLines) {
  std::string plan =
      "client " + client + "\nrecord " + recordPath + "\nstarted " + startedPath + "\n";
  for (const auto& f : files) plan += "file " + f + "\n";
  plan += "parallel " + std::to_string(parallel) + "\nexit " + std::to_string(exitStatus) + "\n";
  plan += extraLines;
  WriteFileBytes(dir_ / "plan.txt", plan);
}

void Sandbox::UseTemp(const std::string& dir) {
#ifdef _WIN32
  SetEnv("TMP", dir);
  SetEnv("TEMP", dir);
#else
  SetEnv("TMPDIR", dir);
#endif
}

void Sandbox::SetEnv(const std::string& name, const std::optional<std::string>& value) {
  env_.push_back(std::make_unique<EnvOverride>(name, value));
}

// Reads the path fields at each call, so a test may point asar elsewhere after construction and
// the next launch follows.
testing_support::Command Sandbox::LaunchCommand() const {
  testing_support::Command c;
  c.exe = client;
  c.args = {"-method", "verify-kavrel", "-key", keyDir, "-asar", asar, "-bin", bin, "-next", next};
  c.options.cwd = cwd;
  return c;
}

RunResult Sandbox::Launch() const {
  testing_support::Command c = LaunchCommand();
  return RunProgram(c.exe, c.args, c.options);
}

sys::Process Sandbox::StartLaunch() const {
  auto [p, err] = sys::StartProcess(client, LaunchCommand().args);
  EXPECT_FALSE(err) << err.message();
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(p);
}

RunResult Sandbox::VerifyFile(const std::string& in, const std::string& token) const {
  return RunProgram(client, {"-method", "verify-file", "-in", in, "-token", token});
}

bool Sandbox::Started() const { return testing_support::FileExists(startedPath); }

bool Sandbox::Finished() const { return testing_support::FileExists(recordPath); }

// Without this, marks from an earlier launch would make Started and Finished true for the next
// one. Removing an absent file is no error.
void Sandbox::ClearMarks() {
  fs::remove(startedPath);
  fs::remove(recordPath);
}

nlohmann::json Sandbox::Record() const {
  if (!Finished()) {
    ADD_FAILURE() << "the stand-in Kavrel left no record";
    // An empty object lets the caller go on to its own checks: rec["runs"] is then null, with size
    // 0.
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(ReadFileBytes(recordPath));
}

// Lists one level, subfolders included, in no fixed order. A folder that cannot be opened gives an
// empty list, just like an empty one.
std::vector<std::string> Sandbox::FilesIn(const std::string& dir) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  return names;
}

}  // namespace e2e
