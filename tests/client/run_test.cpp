// The whole program driven through client::Run, its stderr captured in this
// process: a stop report that grew while files were being closed, byte for
// byte as the user sees it. Close failures come from the interposed close
// (Linux only).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app.h"
#include "fault_injection.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ArmedFaults;
using testing_support::FaultPlan;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// Points stderr at `path` until the object goes.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::dup(2)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

// A patch that applies cleanly (new size 0) and one that does not.
const std::string kEmptyPatch = std::string("BSDIFF40") + std::string(24, '\0');
const std::string kBadPatch = "NOTBSDIFF40_____________________";

TEST(RunStopReport, CloseFailuresGrowTheReportExactlyAsWritten) {
  struct Case {
    const char* label;
    std::string patch;
    std::vector<std::string> closeFails;  // of "old", "new", "p"
    std::string want;                     // {old}, {new}, {p}: the paths
  } cases[] = {
      {"apply fails, then new and old fail to close",
       kBadPatch,
       {"old", "new"},
       "panic: corrupt patch\n"
       "\tpanic: close {new}: Input/output error\n"
       "\tpanic: close {old}: Input/output error\n"
       "\n"
       "kavrel-client: stopped, method=\"patch\"\n"},
      {"apply fails, then all three fail to close, newest first",
       kBadPatch,
       {"old", "new", "p"},
       "panic: corrupt patch\n"
       "\tpanic: close {p}: Input/output error\n"
       "\tpanic: close {new}: Input/output error\n"
       "\tpanic: close {old}: Input/output error\n"
       "\n"
       "kavrel-client: stopped, method=\"patch\"\n"},
      {"normal way out: the patch file's close starts the report, old's grows it",
       kEmptyPatch,
       {"old", "p"},
       "panic: close {p}: Input/output error\n"
       "\tpanic: close {old}: Input/output error\n"
       "\n"
       "kavrel-client: stopped, method=\"patch\"\n"},
      {"normal way out: one close failure is an ordinary report",
       kEmptyPatch,
       {"new"},
       "panic: close {new}: Input/output error\n"
       "\n"
       "kavrel-client: stopped, method=\"patch\"\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string base = fs::canonical(dir.path()).string() + "/";
    WriteFileBytes(dir / "old", "old content");
    WriteFileBytes(dir / "new", "previous content");
    WriteFileBytes(dir / "p", c.patch);
    FaultPlan plan;
    for (const auto& name : c.closeFails) plan.closeFails.push_back(base + name);
    int status;
    {
      StderrToFile capture(dir / "stderr");
      ArmedFaults armed(plan);
      status = client::Run({"kavrel-client", "-method", "patch", "-old", dir / "old", "-new",
                            dir / "new", "-patch", dir / "p"});
    }
    std::string want = c.want;
    for (const char* name : {"old", "new", "p"}) {
      const std::string mark = std::string("{") + name + "}";
      for (auto pos = want.find(mark); pos != std::string::npos; pos = want.find(mark)) {
        want.replace(pos, mark.size(), dir / name);
      }
    }
    EXPECT_EQ(status, 2) << c.label;
    EXPECT_EQ(ReadFileBytes(dir / "stderr"), want) << c.label;
    // Every file was closed all the same, newest first.
    std::vector<std::string> order;
    for (const auto& p : plan.closed) {
      for (const char* name : {"p", "new", "old"}) {
        if (p == base + name) order.push_back(name);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"p", "new", "old"})) << c.label;
  }
}

}  // namespace
