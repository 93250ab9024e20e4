#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <memory>

#include "stop_report.h"
#include "support/scratch_dir.h"

namespace client {
namespace {

using testing_support::ScratchDir;

// Makes the File's own Close fail. On Windows the handle is protected from
// closing (Wine accepts closing a stale handle); ~Unbreak closes it later so
// the scratch folder can go.
class BrokenClose {
 public:
  explicit BrokenClose(sys::File& f) : handle_(f.handle()) {
#ifdef _WIN32
    SetHandleInformation(handle_, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE);
#else
    ::close(handle_);
#endif
  }
  ~BrokenClose() {
#ifdef _WIN32
    SetHandleInformation(handle_, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    CloseHandle(handle_);
#endif
  }

 private:
  sys::File::Handle handle_;
};

sys::File openScratch(const ScratchDir& dir, const std::string& name) {
  auto [f, err] = sys::File::CreateTruncate(dir / name);
  EXPECT_FALSE(err) << err.message();
  return std::move(f);
}

// Three files a, b, c held in that order, of which a and c cannot close.
// Runs `finish` with them held, and returns the stop report's first line.
template <typename Finish>
std::string raiseWithBrokenFirstAndLast(const ScratchDir& dir, Finish finish) {
  TakeGrownLines();
  std::vector<std::unique_ptr<BrokenClose>> broken;
  try {
    OpenFiles files;
    sys::File& a = files.Hold(openScratch(dir, "a"));
    files.Hold(openScratch(dir, "b"));
    sys::File& c = files.Hold(openScratch(dir, "c"));
    broken.push_back(std::make_unique<BrokenClose>(a));
    broken.push_back(std::make_unique<BrokenClose>(c));
    finish(files);
    ADD_FAILURE() << "no stop report was raised";
  } catch (const StopReport& r) {
    return r.message;
  }
  return "";
}

TEST(StopReport, CloseFailuresDuringAReportGrowItNewestFirst) {
  ScratchDir dir;
  std::string first =
      raiseWithBrokenFirstAndLast(dir, [](OpenFiles&) { RaiseStop("apply failed"); });
  EXPECT_EQ(first, "apply failed");
  std::vector<std::string> grown = TakeGrownLines();
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_NE(grown[0].find(dir / "c"), std::string::npos) << grown[0];
  EXPECT_NE(grown[1].find(dir / "a"), std::string::npos) << grown[1];
}

TEST(StopReport, CloseFailureOnTheNormalWayOutRaisesAndStillClosesTheRest) {
  ScratchDir dir;
  std::string first = raiseWithBrokenFirstAndLast(dir, [](OpenFiles& files) { files.CloseAll(); });
  EXPECT_NE(first.find(dir / "c"), std::string::npos) << first;
  std::vector<std::string> grown = TakeGrownLines();
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_NE(grown[0].find(dir / "a"), std::string::npos) << grown[0];
}

TEST(StopReport, CleanCloseRaisesNothing) {
  ScratchDir dir;
  OpenFiles files;
  files.Hold(openScratch(dir, "a"));
  files.Hold(openScratch(dir, "b"));
  EXPECT_NO_THROW(files.CloseAll());
  EXPECT_TRUE(TakeGrownLines().empty());
}

}  // namespace
}  // namespace client
