/*
 * Checks stop reports at two levels. The close tests hold real scratch files in OpenFiles, break
 * the closing of some, and look at which failure becomes the thrown message and which become grown
 * lines. Those lines gather outside the exception until TakeGrownLines hands them over, so a test
 * has to collect them after the report is caught. The text tests need no files: they compare
 * StopReportText with exact bytes, then undo its escapes to show that no text is lost.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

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
  // Keeps a copy of the handle, because the File is already gone when the destructor runs. Off
  // Windows the descriptor is closed behind the File's back, so its own close finds a stale
  // number. No file may be opened in between, or that number could be reused and the close would
  // succeed.
  explicit BrokenClose(sys::File& f) : handle_(f.handle()) {
#ifdef _WIN32
    SetHandleInformation(handle_, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE);
#else
    ::close(handle_);
#endif
  }
  ~BrokenClose() {
#ifdef _WIN32
    // The protection has to go first, since CloseHandle fails on a protected handle.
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
  // A structured binding is not moved implicitly on return; without std::move this would ask for a
  // copy.
  return std::move(f);
}

// Three files a, b, c held in that order, of which a and c cannot close.
// Runs `finish` with them held, and returns the stop report's first line.
template <typename Finish>
std::string raiseWithBrokenFirstAndLast(const ScratchDir& dir, Finish finish) {
  // Drops lines left from earlier, so that the callers count only this run's.
  TakeGrownLines();
  // Declared outside the try so that it outlives `files`: the handles must still be broken when
  // unwinding closes them. The pointers keep a growing vector from copying a BrokenClose, whose
  // destructor would then run twice for one handle.
  std::vector<std::unique_ptr<BrokenClose>> broken;
  try {
    OpenFiles files;
    // This reference is used after two more Hold calls, so Hold must return references that stay
    // valid as files are added.
    sys::File& a = files.Hold(openScratch(dir, "a"));
    files.Hold(openScratch(dir, "b"));
    sys::File& c = files.Hold(openScratch(dir, "c"));
    broken.push_back(std::make_unique<BrokenClose>(a));
    broken.push_back(std::make_unique<BrokenClose>(c));
    finish(files);
    ADD_FAILURE() << "no stop report was raised";
  } catch (const StopReport& r) {
    // Unwinding has destroyed `files` by now, so the closes have been tried and their failures
    // already wait in the grown lines.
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
  // Asserted, not expected, because the next lines index into the vector. c was held last and
  // closes first, so its failure is grown[0]; b closes without adding a line.
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_NE(grown[0].find(dir / "c"), std::string::npos) << grown[0];
  EXPECT_NE(grown[1].find(dir / "a"), std::string::npos) << grown[1];
}

TEST(StopReport, CloseFailureOnTheNormalWayOutRaisesAndStillClosesTheRest) {
  ScratchDir dir;
  // No report is under way here, so c's failure becomes the report itself, and only a's is left to
  // grow it.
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
  // Nothing is drained at the start of this test, so lines left behind by an earlier one in the
  // same process would fail it too.
  EXPECT_TRUE(TakeGrownLines().empty());
}

// The report's lines, byte for byte. Ordinary texts, Windows paths with
// their single backslashes among them, are written as they are; what could
// start or hide a line is escaped.
TEST(StopReport, TextKeepsOrdinaryLinesAndEscapesWhatCouldForgeOne) {
  struct Case {
    const char* label;
    std::string first;
    std::vector<std::string> grown;
    std::string method;
    std::string file;
    std::string want;
  } cases[] = {
      {"no method",
       "无法确认要执行的操作",
       {},
       "",
       "",
       "panic: 无法确认要执行的操作\n\nkavrel-client: stopped, method=\"\"\n"},
      {"Linux path, grown lines",
       "corrupt patch",
       {"close /tmp/kc/new: Input/output error", "close /tmp/kc/old: Input/output error"},
       "patch",
       "",
       "panic: corrupt patch\n\tpanic: close /tmp/kc/new: Input/output error\n"
       "\tpanic: close /tmp/kc/old: Input/output error\n\n"
       "kavrel-client: stopped, method=\"patch\"\n"},
      {"Windows paths, x64 and users folders, a quoted program",
       "open C:\\Users\\Zoë\\x64\\u\\app.asar: The system cannot find the file specified.",
       {"exec: \"C:\\\\Kavrel\\\\kavrel.exe\": file does not exist"},
       "verify-kavrel",
       "\\\\?\\C:\\Program Files\\Kavrel\\resources\\app.asar\\",
       "panic: open C:\\Users\\Zoë\\x64\\u\\app.asar: The system cannot find the file specified.\n"
       "\tpanic: exec: \"C:\\\\Kavrel\\\\kavrel.exe\": file does not exist\n\n"
       "kavrel-client: stopped, method=\"verify-kavrel\"\n"
       "kavrel-client: file=\"\\\\?\\C:\\Program Files\\Kavrel\\resources\\app.asar\\\"\n"},
      {"file line of a Linux path",
       "verify asar fail...",
       {},
       "verify-kavrel",
       "/opt/Kavrel/resources/app.asar",
       "panic: verify asar fail...\n\nkavrel-client: stopped, method=\"verify-kavrel\"\n"
       "kavrel-client: file=\"/opt/Kavrel/resources/app.asar\"\n"},
      {"quote: ends the quoted field, kept in a message",
       "open /tmp/a\"b: x",
       {},
       "x\"y",
       "/tmp/a\" method=\"x/app.asar",
       "panic: open /tmp/a\"b: x\n\nkavrel-client: stopped, method=\"x\\u{22}y\"\n"
       "kavrel-client: file=\"/tmp/a\\u{22} method=\\u{22}x/app.asar\"\n"},
      {"line feed and carriage return",
       "open /tmp/a\npanic: forged\r: x",
       {"close /tmp/b\n\tpanic: forged: x"},
       "patch\n",
       "/tmp/c\r\nkavrel-client: file=\"/d",
       "panic: open /tmp/a\\u{a}panic: forged\\u{d}: x\n"
       "\tpanic: close /tmp/b\\u{a}\\u{9}panic: forged: x\n\n"
       "kavrel-client: stopped, method=\"patch\\u{a}\"\n"
       "kavrel-client: file=\"/tmp/c\\u{d}\\u{a}kavrel-client: file=\\u{22}/d\"\n"},
      {"NUL, ESC, DEL, C1 CSI, separators",
       std::string("a\0b\x1b[2J\x7f\xc2\x9b", 10) + "2J",
       {},
       "",
       "/tmp/\xe2\x80\xa8x\xe2\x80\xa9",
       "panic: a\\u{0}b\\u{1b}[2J\\u{7f}\\u{9b}2J\n\nkavrel-client: stopped, method=\"\"\n"
       "kavrel-client: file=\"/tmp/\\u{2028}x\\u{2029}\"\n"},
      {"bidi overrides and isolates",
       "open /tmp/\xe2\x80\xae"
       "exe.txt: x",
       {},
       "",
       "/tmp/\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xaa",
       "panic: open /tmp/\\u{202e}exe.txt: x\n\nkavrel-client: stopped, method=\"\"\n"
       "kavrel-client: file=\"/tmp/\\u{2066}x\\u{2069}\\u{202a}\"\n"},
      {"bytes that are no UTF-8",
       "open /tmp/\xff\x80\xc0\xaf\xed\xa0\x80\xe4\xb8: x",
       {},
       "",
       "/tmp/\xf4\x90\x80\x80\xe4\xb8\xad",
       "panic: open /tmp/\\x{ff}\\x{80}\\x{c0}\\x{af}\\x{ed}\\x{a0}\\x{80}\\x{e4}\\x{b8}: x\n\n"
       "kavrel-client: stopped, method=\"\"\n"
       "kavrel-client: file=\"/tmp/\\x{f4}\\x{90}\\x{80}\\x{80}中\"\n"},
      {"a backslash that would start an escape",
       "open C:\\u{41}\\x{0a}\\u\\x\\{: x",
       {},
       "",
       "C:\\\\u{\\",
       "panic: open C:\\u{5c}u{41}\\u{5c}x{0a}\\u\\x\\{: x\n\n"
       "kavrel-client: stopped, method=\"\"\n"
       "kavrel-client: file=\"C:\\\\u{5c}u{\\\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StopReportText(c.first, c.grown, c.method, c.file), c.want) << c.label;
  }
}

// Undoes the escapes as a reader would: \u{HEX} is that character, \x{HH}
// that byte; any other backslash stands for itself.
std::string readBack(const std::string& line) {
  static const std::regex kEscape(R"(\\(u|x)\{([0-9a-f]+)\})");
  std::string out;
  std::size_t at = 0;
  for (std::sregex_iterator m(line.begin(), line.end(), kEscape), end; m != end; ++m) {
    out += line.substr(at, m->position() - at);
    const unsigned long v = std::stoul((*m)[2], nullptr, 16);
    if ((*m)[1] == "x") {
      out += static_cast<char>(v);
    } else if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      // Two-byte UTF-8: 0x9f gives c2 9f.
      out += static_cast<char>(0xc0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3f));
    } else {
      // Three-byte UTF-8: 0x202e gives e2 80 ae. This is the longest form built, so the four-byte
      // character in the texts below has to arrive unescaped.
      out += static_cast<char>(0xe0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (v & 0x3f));
    }
    at = m->position() + m->length();
  }
  return out + line.substr(at);
}

TEST(StopReport, EscapedLinesReadBackToTheText) {
  // The text with the NUL gives its length, 17 bytes, as it would otherwise end at once.
  const std::string texts[] = {
      "C:\\Users\\x64\\app.asar",
      "a\"b\nc\r\\",
      "\\u{41}\\\\x{ff}\\u{5c}",
      std::string("\0\t\x1f\x7f\xc2\x80\xc2\x9f\xe2\x80\xa8\xe2\x80\xae\xe2\x81\xa9", 17),
      "\xff\xfe\xc3(\xe4\xb8\xad\xf0\x9f\x98\x80",
  };
  for (const std::string& t : texts) {
    const std::string report = StopReportText(t, {}, t, t);
    // Message, blank line, method and file; one raw line feed from the text would make the count
    // larger.
    SCOPED_TRACE(report);
    // The four lines, whatever the text holds.
    ASSERT_EQ(std::count(report.begin(), report.end(), '\n'), 4);
    const std::size_t firstEnd = report.find('\n');
    // 7 is the length of "panic: ".
    EXPECT_EQ(readBack(report.substr(7, firstEnd - 7)), t);
    const std::size_t m = report.find("method=\"") + 8;
    EXPECT_EQ(readBack(report.substr(m, report.find('"', m) - m)), t);
    const std::size_t f = report.find("file=\"") + 6;
    EXPECT_EQ(readBack(report.substr(f, report.find('"', f) - f)), t);
  }
}

}  // namespace
}  // namespace client
