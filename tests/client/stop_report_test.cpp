#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "stop_report.h"
#include "support/scratch_dir.h"

namespace client {
namespace {

using testing_support::ScratchDir;

// Closes the handle behind the File's back, so that its own Close fails.
void breakClose(sys::File& f) {
#ifdef _WIN32
  CloseHandle(f.handle());
#else
  ::close(f.handle());
#endif
}

sys::File openScratch(const ScratchDir& dir, const std::string& name) {
  auto [f, err] = sys::File::CreateTruncate(dir / name);
  EXPECT_FALSE(err) << err.message();
  return std::move(f);
}

TEST(StopReport, CloseFailuresDuringAReportGrowItNewestFirst) {
  ScratchDir dir;
  TakeGrownLines();
  std::string first;
  try {
    OpenFiles files;
    sys::File& a = files.Hold(openScratch(dir, "a"));
    files.Hold(openScratch(dir, "b"));
    sys::File& c = files.Hold(openScratch(dir, "c"));
    breakClose(a);
    breakClose(c);
    RaiseStop("apply failed");
  } catch (const StopReport& r) {
    first = r.message;
  }
  EXPECT_EQ(first, "apply failed");
  std::vector<std::string> grown = TakeGrownLines();
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_NE(grown[0].find(dir / "c"), std::string::npos) << grown[0];
  EXPECT_NE(grown[1].find(dir / "a"), std::string::npos) << grown[1];
}

TEST(StopReport, CloseFailureOnTheNormalWayOutRaisesAndStillClosesTheRest) {
  ScratchDir dir;
  TakeGrownLines();
  std::string first;
  try {
    OpenFiles files;
    sys::File& a = files.Hold(openScratch(dir, "a"));
    files.Hold(openScratch(dir, "b"));
    sys::File& c = files.Hold(openScratch(dir, "c"));
    breakClose(a);
    breakClose(c);
    files.CloseAll();
    ADD_FAILURE() << "CloseAll returned despite a close failure";
  } catch (const StopReport& r) {
    first = r.message;
  }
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
