// A stand-in for Kavrel in the tests and the demo. Started by the launch
// command as `PROGRAM --token PATH [-- ARGS]`, it waits for its launch token, then runs
// `kavrel-client -method verify-file` as its own child for each protected
// file its plan names, records what each run gave, and exits with the
// plan's status.
//
// Right after its first look at the token, it creates the plan's "started" file, so a test can tell
// a Kavrel that never started from one that was terminated before its record.
//
// The record holds argv, pid, stdio (what its standard handles are: "null"
// for the null device, with the access on Linux), the token path, tokenSeen (the token file was
// there and complete before the first run), tokenPresentAtEnd (it was still
// there after the last run, so the launch command left it alone while
// Kavrel ran), tokenUnchanged (its bytes at the end were those it first
// read) and runs[] with each run's file, status and output as hex; with an
// expected payload, a run gives its stdout's size and whether it matched
// instead of the hex.
//
// The plan is a text file named by the environment variable
// KAVREL_STANDIN_PLAN, one "word value" per line:
//   client PATH     the kavrel-client program to run
//   file PATH       a protected file to ask for (repeatable)
//   parallel N      ask for each file N times at once (default 1)
//   rounds N        do all of that N times, one round after the other
//   expect PATH     the payload every run should write (for large loads)
//   record PATH     where to write the record (JSON)
//   started PATH    a file to create once it has begun (see above)
//   exit N          exit status (default 0)
//   hold PATH       open PATH (its app.asar) first thing and keep it open,
//                   as Electron keeps its archive; record every size seen
//                   through that handle and whether its bytes stayed the same
//   holdshare MODE  Windows: "write" shares writing with others, "read"
//                   (default) only reading; never deleting, as Electron
//   until PATH      before exiting, wait (up to two minutes) until PATH
//                   exists, looking at the held file every 2 ms meanwhile
//
// tokenFirstLook says what its first look at the token path found:
// "missing", "empty", "part" or "whole".
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "sys/args.h"
#include "sys/file.h"
#include "sys/process.h"

#ifdef _WIN32
#include <windows.h>
#include "sys/utf.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct Plan {
  std::string client;
  std::vector<std::string> files;
  int parallel = 1;
  int rounds = 1;
  std::string expect;
  std::string record;
  std::string started;
  int exitStatus = 0;
  std::string hold, holdShare = "read", until;
};

Plan readPlan(const char* path) {
  Plan plan;
  std::ifstream in(path ? path : "");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string word = line.substr(0, sp), value = line.substr(sp + 1);
    if (word == "client") plan.client = value;
    if (word == "file") plan.files.push_back(value);
    if (word == "parallel") plan.parallel = std::atoi(value.c_str());
    if (word == "rounds") plan.rounds = std::atoi(value.c_str());
    if (word == "expect") plan.expect = value;
    if (word == "record") plan.record = value;
    if (word == "started") plan.started = value;
    if (word == "exit") plan.exitStatus = std::atoi(value.c_str());
    if (word == "hold") plan.hold = value;
    if (word == "holdshare") plan.holdShare = value;
    if (word == "until") plan.until = value;
  }
  return plan;
}

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The launch command writes the token only after the start, so it may not
// be there yet, or not complete. A sealed token is at least 300 bytes.
// Returns the token's bytes once it is complete; empty when it never is.
sys::Bytes waitForToken(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    auto [bytes, err] = sys::ReadWholeFile(path);
    if (!err && bytes.size() >= 300) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return sys::ReadWholeFile(path).value;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::string firstLook(const std::string& path) {
  auto [bytes, err] = sys::ReadWholeFile(path);
  if (err) return "missing";
  if (bytes.empty()) return "empty";
  return bytes.size() < 300 ? "part" : "whole";
}

// The archive as Kavrel holds it: open from its start to its end.
class HeldFile {
 public:
  HeldFile(const std::string& path, const std::string& share) {
#ifdef _WIN32
    DWORD mode = FILE_SHARE_READ | (share == "write" ? FILE_SHARE_WRITE : 0);
    handle_ = CreateFileW(sys::Widen(path).c_str(), GENERIC_READ, mode, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    (void)share;
    handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    first_ = contents();
    Sample();
  }
  ~HeldFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (handle_ >= 0) ::close(handle_);
#endif
  }
  void Sample() {
    long long size = -1;
#ifdef _WIN32
    LARGE_INTEGER li;
    if (GetFileSizeEx(handle_, &li)) size = li.QuadPart;
#else
    struct stat st;
    if (::fstat(handle_, &st) == 0) size = st.st_size;
#endif
    if (sizes_.empty() || sizes_.back() != size) sizes_.push_back(size);
  }
  nlohmann::json Record() {
    return {{"sizes", sizes_}, {"unchanged", !first_.empty() && contents() == first_}};
  }

 private:
  // Everything through the held handle, from its start.
  std::string contents() {
    std::string out;
    char buf[65536];
#ifdef _WIN32
    LARGE_INTEGER zero = {};
    SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN);
    DWORD got = 0;
    while (ReadFile(handle_, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
#else
    ::lseek(handle_, 0, SEEK_SET);
    ssize_t got;
    while ((got = ::read(handle_, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(got));
#endif
    return out;
  }
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int handle_ = -1;
#endif
  std::string first_;
  std::vector<long long> sizes_;
};

// What a standard handle is: "null" (Linux: "null read", "null write") for
// the null device, else a short description of what it is instead.
#ifdef _WIN32
std::string describeStdHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  DWORD type = GetFileType(h);
  DWORD mode;
  // A console is a character device too, but has a console mode.
  if (type == FILE_TYPE_CHAR) return GetConsoleMode(h, &mode) ? "console" : "null";
  if (type == FILE_TYPE_PIPE) return "pipe";
  if (type == FILE_TYPE_DISK) return "file";
  return "unknown";
}
#else
std::string describeStdHandle(int fd) {
  struct stat st, null;
  if (::fstat(fd, &st) != 0) return "closed";
  if (::stat("/dev/null", &null) != 0) return "no /dev/null";
  if (!S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) return "not the null device";
  int flags = ::fcntl(fd, F_GETFL);
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "null read";
    case O_WRONLY:
      return "null write";
    default:
      return "null read-write";
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Arguments(argc, argv);
  Plan plan = readPlan(std::getenv("KAVREL_STANDIN_PLAN"));
  std::unique_ptr<HeldFile> held;
  if (!plan.hold.empty()) held = std::make_unique<HeldFile>(plan.hold, plan.holdShare);
  nlohmann::json record;
  record["argv"] = args;
  record["pid"] = sys::CurrentPid();
#ifdef _WIN32
  record["stdio"] = {{"stdin", describeStdHandle(STD_INPUT_HANDLE)},
                     {"stdout", describeStdHandle(STD_OUTPUT_HANDLE)},
                     {"stderr", describeStdHandle(STD_ERROR_HANDLE)}};
#else
  record["stdio"] = {{"stdin", describeStdHandle(0)},
                     {"stdout", describeStdHandle(1)},
                     {"stderr", describeStdHandle(2)}};
#endif
  // `--token PATH`, then Kavrel's own arguments after a "--" when it has any.
  std::string token = args.size() >= 3 && args[1] == "--token" ? args[2] : "";
  record["token"] = token;
  record["tokenFirstLook"] = token.empty() ? "missing" : firstLook(token);
  // Marked only now, so a test that waits for the mark knows all of the above.
  if (!plan.started.empty()) std::ofstream(plan.started, std::ios::binary | std::ios::trunc);
  const sys::Bytes tokenAtStart = token.empty() ? sys::Bytes{} : waitForToken(token);
  record["tokenSeen"] = !tokenAtStart.empty();

  std::string expected;
  if (!plan.expect.empty()) {
    sys::Bytes e = sys::ReadWholeFile(plan.expect).value;
    expected.assign(e.begin(), e.end());
  }
  std::vector<testing_support::Command> round;
  std::vector<std::string> roundFiles;
  for (const std::string& file : plan.files) {
    for (int k = 0; k < plan.parallel; ++k) {
      round.push_back({plan.client, {"-method", "verify-file", "-in", file, "-token", token}, {}});
      roundFiles.push_back(file);
    }
  }
  record["runs"] = nlohmann::json::array();
  for (int r = 0; r < plan.rounds; ++r) {
    std::vector<testing_support::RunResult> results = testing_support::RunAll(round);
    for (std::size_t i = 0; i < results.size(); ++i) {
      nlohmann::json run = {{"file", roundFiles[i]},
                            {"status", results[i].status},
                            {"stderrHex", hex(results[i].err)}};
      if (plan.expect.empty()) {
        run["stdoutHex"] = hex(results[i].out);
      } else {
        run["stdoutSize"] = results[i].out.size();
        run["matches"] = results[i].out == expected;
      }
      record["runs"].push_back(run);
    }
  }
  if (!plan.until.empty()) {
    for (int i = 0; i < 60000 && !sys::File::OpenRead(plan.until).value.isOpen(); ++i) {
      if (held) held->Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (held) record["held"] = held->Record();
  auto tokenAtEnd = token.empty() ? sys::Result<sys::Bytes>{} : sys::ReadWholeFile(token);
  record["tokenPresentAtEnd"] = !token.empty() && !tokenAtEnd.err;
  record["tokenUnchanged"] = !tokenAtEnd.err && tokenAtEnd.value == tokenAtStart;
  if (!plan.record.empty()) {
    std::ofstream out(plan.record, std::ios::binary | std::ios::trunc);
    out << record.dump(2) << "\n";
  }
  return plan.exitStatus;
}
