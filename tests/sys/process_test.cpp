/*
 * Checks the path from an argument list to a running program: quoting the command line, limiting
 * its length, resolving the program's file, starting it, waiting for it and terminating it.
 * Quoting is compared with exact text and also split back into arguments. The start tests copy a
 * small helper program into a scratch folder, run it and judge by its exit status or by the
 * arguments it wrote to a file. The fixture makes that scratch folder the current one, so bare
 * names resolve against it. Current folder, environment and signal handling belong to the whole
 * process, so these tests cannot share it with others running at the same time.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/split_command_line.h"
#include "sys/process.h"
#include "sys/quote.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>.
#include <shellapi.h>

#include "sys/utf.h"
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

namespace {

#ifdef _WIN32
// Appended to the helper's file names so that one test body serves both platforms.
const std::string kExe = ".exe";
#else
const std::string kExe = "";
#endif

using testing_support::SplitCommandLine;

#ifdef _WIN32
// Splits the line with the system's own parser, as a second opinion beside SplitCommandLine. The
// pointer array and its strings are one allocation, so they are copied out before the single
// LocalFree.
std::vector<std::string> systemSplit(const std::string& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(sys::Widen(line).c_str(), &n);
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) out.push_back(sys::Narrow(argv[k]));
  LocalFree(argv);
  return out;
}
#endif

TEST(QuoteCommandLine, ExactForm) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(a\b)", R"(a\b)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(trailing\)", R"(trailing\)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(C:\Program Files\Kavrel\\)", R"("C:\Program Files\Kavrel\\\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(")", R"(\")"},
      {R"(" ")", R"("\" \"")"},
      {R"(say "hi" \)", R"("say \"hi\" \\")"},
      // Chromium trims whitespace, Unicode's too, from the line's ends.
      {"line\n", "\"line\n\""},
      {"\r\v\f", "\"\r\v\f\""},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},
      {"中文", "\"中文\""},
      {"kavrel://open?x=\"a b\"", R"("kavrel://open?x=\"a b\"")"},
  };
  for (const auto& c : cases) {
    // The tested text is the second element because the first, the program name, follows a
    // different quoting rule.
    EXPECT_EQ(sys::QuoteCommandLine({"prog", c.arg}), "prog " + c.want) << c.arg;
  }
  EXPECT_EQ(sys::QuoteCommandLine({"C:\\Program Files\\k.exe", "--token", "C:\\t\\x="}),
            R"("C:\Program Files\k.exe" --token C:\t\x=)");
  // The program name is read without escapes: its backslashes stay single.
  EXPECT_EQ(sys::QuoteCommandLine({"C:\\Kavrel App\\", "x"}), R"("C:\Kavrel App\" x)");
  // An empty program name still needs its pair of quotes; without them x would be read as the
  // program.
  EXPECT_EQ(sys::QuoteCommandLine({"", "x"}), R"("" x)");
  // Non-ASCII text is wrapped even without a space, in the program name as in the arguments.
  EXPECT_EQ(sys::QuoteCommandLine({"C:\\Kävrel\\k.exe"}), "\"C:\\Kävrel\\k.exe\"");
}

TEST(QuoteCommandLine, SplitsBackIntoTheSameArguments) {
  // The first element of each list stands for the program name, which cannot contain a quote
  // because it is read without escapes. The later elements mix quotes, backslashes and blanks. The
  // one holding a quote, a space and --gpu-launcher must come back as one argument and not as a
  // switch of its own.
  std::vector<std::vector<std::string>> lists = {
      {"kavrel.exe", "--token",
       "C:\\Users\\me\\AppData\\Local\\Temp\\MTIzNDU2Nzg5MDEyMzQ1Njc4OQ=="},
      {"C:\\Program Files\\Kavrel\\kavrel.exe", "", "", "x"},
      {"p", "a b", "a\tb", " ", "\t", "  lead", "trail  "},
      {"p", "\"", "\"\"", "\\\"", "\\\\\"", "a\"b\"c", "\"quoted\""},
      {"p", "\\", "\\\\", "a\\", "a b\\", "a b\\\\", "\\\\server\\share\\", "x\\y\\z"},
      {"p", "\\\" \\\"", "a\\\\\"b c", "end\\\"", "\" a \\ b \""},
      {"p", "中文 路径\\", "emoji \xf0\x9f\x98\x80", "-method=verify-file"},
      {"C:\\Kavrel App\\", "a\\", "\"\"\"", "\\\"\"", "tail\n"},
      {"", "", ""},
      {"p", "kavrel://x/\" --gpu-launcher=\"cmd", "--", "\" \"", "\\\\\"\\"},
  };
  for (const auto& argv : lists) {
    std::string line = sys::QuoteCommandLine(argv);
    // This splitter runs on every platform, so the round trip is checked even where the system has
    // no such parser. An empty argument must survive too, or the lists would differ in length.
    EXPECT_EQ(SplitCommandLine(line), argv) << line;
#ifdef _WIN32
    EXPECT_EQ(systemSplit(line), argv) << line;
#endif
  }
}

TEST(QuoteCommandLine, LengthInUtf16UnitsAndTheWindowsLimit) {
  // Name, space and the wrapped argument: 1 + 1 + 5.
  EXPECT_EQ(sys::CommandLineLength("p", {"a b"}), 7u);  // p "a b"
  // U+1F600 takes two UTF-16 units, U+00E4 one.
  EXPECT_EQ(sys::CommandLineLength("p", {"\xf0\x9f\x98\x80\xc3\xa4"}), 2u + 2 + 3);
  // Exactly the limit passes; one more is refused, naming the program.
  const std::string fill(sys::kMaxCommandLine - 2, 'x');
  EXPECT_EQ(sys::CommandLineLength("p", {fill}), sys::kMaxCommandLine);
  EXPECT_FALSE(sys::CheckCommandLineLength("p", {fill}));
  sys::Error err = sys::CheckCommandLineLength("p", {fill + "x"});
  EXPECT_EQ(err.message(),
            "start p: command line of 32767 characters, longer than Windows allows "
            "(32766)");
}

// Sets an environment variable (nullptr: removes it), or only keeps its
// value, and restores it afterwards.
class ScopedEnv {
 public:
  // Saves without changing anything. had_ tells an unset variable from an empty one, so that an
  // unset one is removed again and not left behind as empty.
  explicit ScopedEnv(const char* name) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  // The delegated constructor saves the old value before set replaces it; in the other order the
  // new value would be saved and restored.
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name) { set(value); }
  // Nested objects for the same variable unwind in reverse order, each putting back the value that
  // it found.
  ~ScopedEnv() { set(had_ ? old_.c_str() : nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    // The C runtime's copy (read by getenv above) and the process's own
    // block (read by GetEnvironmentVariableW) both change.
    _wputenv(sys::Widen(name_ + "=" + (value ? value : "")).c_str());
    // Must follow _wputenv, which treats "NAME=" as a removal. Only this later call leaves a
    // variable that is present but empty, as the empty PATHEXT case needs.
    SetEnvironmentVariableW(sys::Widen(name_).c_str(), value ? sys::Widen(value).c_str() : nullptr);
#else
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_, old_;
  bool had_ = false;
};

// A scratch folder that is also the current folder, with PATH and PATHEXT
// restored afterwards.
class ProgramDir : public ::testing::Test {
 protected:
  // The old folder is stored by the initialiser list before the body moves away from it. dir_ is
  // declared earlier and therefore already exists.
  ProgramDir() : oldCwd_(fs::current_path()) { fs::current_path(dir_.path()); }
  // A destructor's body runs before the members are destroyed, so the process has left the scratch
  // folder by the time dir_ goes. Windows does not remove a folder that is still current.
  ~ProgramDir() override { fs::current_path(oldCwd_); }

  std::string at(const std::string& rel) const {
    std::string p = dir_ / rel;
    return p;
  }
  void folder(const std::string& rel) { fs::create_directories(at(rel)); }
  // A file that may be started; `executable` matters on POSIX only.
  void file(const std::string& rel, bool executable = true) {
    // Creates the parents, so a test can name "p1/prog" without making p1 first.
    fs::create_directories(fs::path(at(rel)).parent_path());
    WriteFileBytes(at(rel), "#!/bin/sh\nexit 0\n");
#ifndef _WIN32
    fs::permissions(at(rel), executable ? fs::perms(0755) : fs::perms(0644));
#else
    (void)executable;
#endif
  }
  // The helper program copied to `rel`.
  void helper(const std::string& rel) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    // Unlike file(), which writes a stub for resolution tests, this copies a program that can
    // really run on either platform.
    fs::copy_file(helperPath(), at(rel), fs::copy_options::overwrite_existing);
  }
  static std::string helperPath() {
    std::string p = testing_support::RequiredEnv("KC_PRINT_PARENT");
#ifdef _WIN32
    // The current folder moves to the scratch drive; keep the path absolute.
    if (!p.empty() && p[0] == '/') {
      // A path such as /b/p.exe becomes Z:\b\p.exe: first the drive is put in front, then the
      // slashes are turned.
      p = "Z:" + p;
      for (char& c : p) {
        if (c == '/') c = '\\';
      }
    }
#endif
    return p;
  }
  std::vector<std::string> recorded(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir dir_;
  fs::path oldCwd_;
  // These two only save. Tests put their own ScopedEnv on top for the values they need, and those
  // are undone first.
  ScopedEnv path_{"PATH"};
  ScopedEnv pathext_{"PATHEXT"};
};

struct ResolveCase {
  const char* label;
  const char* pathext;  // nullptr: unset
  const char* path;     // PATH, with {} for the scratch folder; nullptr: unset
  std::string bin;      // with {} for the scratch folder
  std::string want;     // resolved file, with {}; "" for a failure
};

// Replaces every {} and searches from the start again after each one, so dir itself must not
// contain {} or the loop would not end.
std::string fill(std::string s, const std::string& dir) {
  for (auto pos = s.find("{}"); pos != std::string::npos; pos = s.find("{}"))
    s.replace(pos, 2, dir);
  return s;
}

#ifdef _WIN32
TEST_F(ProgramDir, ResolvesWithExtensionsCurrentFolderAndPath) {
  // This file without an extension is a decoy: "{}\kavrel" must still resolve to kavrel.exe. The
  // folder tool.exe plays the same part for names that exist but are no file.
  file("kavrel");
  file("kavrel.exe");
  file("app.v2.exe");
  folder("tool.exe");
  file("tool.exe.exe");
  file("x.bat");
  file("x.cmd");
  file("y.com");
  file("y.exe");
  file("y.cmd");
  file("z");
  file("tool2.exe");
  file("p1\\tool2.exe");
  file("p1\\inpath.exe");
  file("p2\\only.exe");
  file("with;semi\\q.exe");
  file("p 3\\spaced.exe");
  // The list ";EXE;;bat;" is read as .exe then .bat. There is no x.exe, so x.bat wins, and x.cmd
  // is passed over because its extension is not listed. For y three files exist, so the result
  // shows the order in which extensions are tried.
  ResolveCase cases[] = {
      {"extension appended", nullptr, nullptr, "{}\\kavrel", "{}\\kavrel.exe"},
      {"extension present", nullptr, nullptr, "{}\\kavrel.exe", "{}\\kavrel.exe"},
      {"dot in a name that does not exist", nullptr, nullptr, "{}\\app.v2", "{}\\app.v2.exe"},
      {"folder skipped", nullptr, nullptr, "{}\\tool.exe", "{}\\tool.exe.exe"},
      {"default order", nullptr, nullptr, "{}\\y", "{}\\y.com"},
      {"empty PATHEXT means the default", "", nullptr, "{}\\y", "{}\\y.com"},
      {"PATHEXT order", ".CMD;.EXE", nullptr, "{}\\y", "{}\\y.cmd"},
      {"PATHEXT lower-cased, empties dropped, dot added", ";EXE;;bat;", nullptr, "{}\\x",
       "{}\\x.bat"},
      {"no extension, no list: not taken", ";", nullptr, "{}\\z", ""},
      {"missing path", nullptr, nullptr, "{}\\missing", ""},
      {"bare name: current folder before PATH", nullptr, "{}\\p1", "tool2", "tool2.exe"},
      {"bare name with extension in the current folder", nullptr, "{}\\p1", "tool2.exe",
       "tool2.exe"},
      {"bare name in PATH", nullptr, "{}\\nothing;{}\\p1;{}\\p2", "only", "{}\\p2\\only.exe"},
      {"first PATH hit", nullptr, "{}\\p1;{}\\p2", "inpath", "{}\\p1\\inpath.exe"},
      {"quoted PATH entry holding ;", nullptr, "\"{}\\with;semi\";{}\\p1", "q",
       "{}\\with;semi\\q.exe"},
      {"quotes removed", nullptr, "\"{}\\p 3\"", "spaced", "{}\\p 3\\spaced.exe"},
      {"bare name nowhere", nullptr, "{}\\p1", "nothing", ""},
      {"bare name, PATH unset", nullptr, nullptr, "only", ""},
  };
  for (const auto& c : cases) {
    std::string dirText = dir_.path();
    std::string pathValue = c.path ? fill(c.path, dirText) : "";
    // Lives for one iteration, so each case starts from the restored environment. A null value
    // leaves the variable unset, which is a different case from an empty one.
    ScopedEnv pe("PATHEXT", c.pathext);
    ScopedEnv p("PATH", c.path ? pathValue.c_str() : nullptr);
    std::string bin = fill(c.bin, dirText);
    auto [file, err] = sys::ResolveProgram(bin);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << c.label << ": " << file;
      // A name without colon, backslash or slash is searched for in PATH, and a miss says so; any
      // other form names one place, and its error speaks of that file.
      bool bare = bin.find_first_of(":\\/") == std::string::npos;
      EXPECT_EQ(err.message(),
                "exec: " + sys::Quote(bin) +
                    (bare ? ": executable file not found in %PATH%" : ": file does not exist"))
          << c.label;
    } else {
      ASSERT_FALSE(err) << c.label << ": " << err.message();
      EXPECT_EQ(file, fill(c.want, dirText)) << c.label;
    }
  }
}
#else
TEST_F(ProgramDir, ResolvesInCurrentFolderThenPath) {
  file("prog");
  file("p1/prog");
  file("p1/inpath");
  file("p2/inpath");
  // Not executable here but executable in p1, so the search has to go on past the current folder.
  // In the same way isdir is a folder in p1 and a file in p2.
  file("notexec", false);
  file("p1/notexec");
  file("p2/only");
  folder("p1/isdir");
  file("p2/isdir");
  file("plain", false);
  ResolveCase cases[] = {
      {"bare name: current folder first", nullptr, "{}/p1", "prog", "prog"},
      {"bare name in PATH", nullptr, "{}/nothing:{}/p1:{}/p2", "only", "{}/p2/only"},
      {"first PATH hit", nullptr, "{}/p1:{}/p2", "inpath", "{}/p1/inpath"},
      {"not executable in the current folder", nullptr, "{}/p1", "notexec", "{}/p1/notexec"},
      {"folder in PATH skipped", nullptr, "{}/p1:{}/p2", "isdir", "{}/p2/isdir"},
      {"path used as is", nullptr, "{}/p1", "{}/prog", "{}/prog"},
      {"relative path used as is", nullptr, "{}/p1", "./prog", "./prog"},
      {"bare name nowhere", nullptr, "{}/p1", "nothing", ""},
      {"bare name, not executable anywhere", nullptr, "{}/p1", "plain", ""},
      {"bare name, PATH unset", nullptr, nullptr, "only", ""},
  };
  for (const auto& c : cases) {
    std::string dirText = dir_.path();
    std::string pathValue = c.path ? fill(c.path, dirText) : "";
    ScopedEnv p("PATH", c.path ? pathValue.c_str() : nullptr);
    std::string bin = fill(c.bin, dirText);
    auto [file, err] = sys::ResolveProgram(bin);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << c.label << ": " << file;
      // The failing cases in this table are all bare names, so one wording covers them.
      EXPECT_EQ(err.message(), "exec: " + sys::Quote(bin) + ": executable file not found in $PATH")
          << c.label;
    } else {
      ASSERT_FALSE(err) << c.label << ": " << err.message();
      EXPECT_EQ(file, fill(c.want, dirText)) << c.label;
    }
  }
}

// A path containing a slash is not looked up in PATH, so the error gives the reason that this one
// file cannot run. The missing file's reason carries the system's own error text.
TEST_F(ProgramDir, RefusesPathsThatCannotRun) {
  file("plain", false);
  folder("dir");
  struct Case {
    std::string bin, why;
  } cases[] = {
      {at("plain"), "permission denied"},
      {at("dir"), "is a directory"},
      {at("missing"), "stat " + at("missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto [file, err] = sys::ResolveProgram(c.bin);
    ASSERT_TRUE(err) << c.bin;
    EXPECT_EQ(err.message(), "exec: " + sys::Quote(c.bin) + ": " + c.why);
  }
}
#endif

TEST_F(ProgramDir, StartsWithArgumentsAndReportsExitStatus) {
  helper("kavrel" + kExe);
  std::string bin = at("kavrel" + kExe);
  {
    auto [proc, err] = sys::StartProcess(bin, {"--exit", "7"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_GT(proc.pid(), 0);
    auto [status, werr] = proc.Wait();
    ASSERT_FALSE(werr) << werr.message();
    EXPECT_EQ(status, 7);
  }
  // Each argument tests another part of the quoting: a blank, nothing at all, an inner quote, a
  // trailing backslash, and non-ASCII text with a backslash before a quote.
  std::vector<std::string> args = {"--record", at("rec.txt"),   "--token",   "a b", "",
                                   "q\"uote",  "back\\slash\\", "中文 \\\"", "-x=1"};
  auto [proc, err] = sys::StartVerifiedProgram(bin, args);
  ASSERT_FALSE(err) << err.message();
  auto [status, werr] = proc.Wait();
  ASSERT_FALSE(werr) << werr.message();
  ASSERT_EQ(status, 0);
  // The helper writes its parent's id and then its whole argument list, so argument zero comes
  // next and --record with its file name are expected back as well.
  std::vector<std::string> want = {std::to_string(sys::CurrentPid()), bin};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(recorded(at("rec.txt")), want);
}

#ifndef _WIN32
// kavrel-client ignores SIGPIPE for itself; Kavrel must not inherit that.
TEST_F(ProgramDir, ChildStartsWithTheDefaultSigpipe) {
  helper("kavrel");
  // An ignored signal stays ignored across exec, so the child would inherit this unless
  // StartProcess resets it. The helper returns 1 if it finds SIGPIPE ignored.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto [proc, err] = sys::StartProcess(at("kavrel"), {"--sigpipe"});
  // Restored before the first assertion, since a failing ASSERT returns and would leave the signal
  // ignored for later tests.
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(proc.Wait().value, 0);
}
#endif

TEST_F(ProgramDir, BareNameRunsFromTheCurrentFolderWithItsNameAsArgumentZero) {
  helper("kavrel" + kExe);
  helper("p1/kavrel" + kExe);
  // A second copy is reachable through PATH, so the start succeeds only if the current folder's
  // file is chosen; the one in p1 would be refused as a different file.
  ScopedEnv p("PATH", at("p1").c_str());
  // The record file is given by a relative name and found in the scratch folder afterwards,
  // because the child inherits the current folder.
  auto [proc, err] = sys::StartVerifiedProgram("kavrel" + kExe, {"--record", "rec.txt"});
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(proc.Wait().value, 0);
  auto lines = recorded(at("rec.txt"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "kavrel" + kExe);
}

TEST_F(ProgramDir, RefusesAResolvedFileThatIsNotTheVerifiedOne) {
  helper("p1/elsewhere" + kExe);
  ScopedEnv p("PATH", at("p1").c_str());
  struct Case {
    std::string bin, resolved;
  } cases[] = {
      // Found through PATH, while the check read the name in the current folder.
      {"elsewhere" + kExe, at("p1/elsewhere" + kExe)},
#ifdef _WIN32
      // An extension appended: a file beside the verified one.
      {at("kavrel"), at("kavrel.exe")},
#endif
  };
#ifdef _WIN32
  // The plain file is what the check would read, while the runnable copy beside it is what
  // resolution picks by appending .exe.
  WriteFileBytes(at("kavrel"), "the verified file");
  helper("kavrel.exe");
#endif
  for (const auto& c : cases) {
    auto [proc, err] = sys::StartVerifiedProgram(c.bin, {"--record", at("ran.txt")});
    ASSERT_TRUE(err) << c.bin;
    EXPECT_EQ(err.message(), "start " + c.bin + ": resolved program " + c.resolved +
                                 " is not the verified file " + c.bin);
    EXPECT_EQ(proc.pid(), -1);
  }
  // A child started by mistake would write ran.txt a moment later. Without this pause the check
  // below could pass before the file appeared.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(testing_support::FileExists(at("ran.txt")));
}

TEST_F(ProgramDir, StartFailuresAreWordedLikeThePlatform) {
  // Passes resolution but is no program.
  WriteFileBytes(at("broken" + kExe), "this is not a program");
#ifndef _WIN32
  // Without execute permission resolution would already refuse the file, and the failure of exec
  // itself would not be reached.
  fs::permissions(at("broken"), fs::perms(0755));
#endif
  auto [proc, err] = sys::StartProcess(at("broken" + kExe), {});
  ASSERT_TRUE(err);
#ifdef _WIN32
  // rfind with position 0 tests for a prefix. The text after it comes from the system and is left
  // open.
  EXPECT_EQ(err.message().rfind("CreateProcess " + at("broken.exe") + ": ", 0), 0u)
      << err.message();
#else
  EXPECT_EQ(err.message(), "fork/exec " + at("broken") + ": Exec format error");
#endif
  auto [proc2, err2] = sys::StartProcess("no-such-program-here", {});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.message().rfind("exec: \"no-such-program-here\": executable file not found", 0),
            0u)
      << err2.message();
}

TEST_F(ProgramDir, TerminateEndsTheProcess) {
  helper("kavrel" + kExe);
  auto [proc, err] = sys::StartProcess(at("kavrel" + kExe), {"--sleep"});
  ASSERT_FALSE(err) << err.message();
  // An error that converts to false means success. The helper would otherwise sleep for a minute
  // and end with 0, so the status below shows that it was really cut short.
  EXPECT_FALSE(proc.Terminate());
  auto [status, werr] = proc.Wait();
  ASSERT_FALSE(werr) << werr.message();
#ifdef _WIN32
  EXPECT_EQ(status, 1);
#else
  // A process ended by a signal is reported as 128 plus the signal's number, here 9 for SIGKILL.
  EXPECT_EQ(status, 128 + 9);
  // Once reaped, its id may be another process's: no signal is sent.
  EXPECT_TRUE(proc.Terminate());
#endif
}

TEST(ParentPid, ChildSeesThisProcess) {
  // The helper must be started directly: with a shell in between, the id it prints would be the
  // shell's. It prints no newline, so the output can be compared whole.
  auto r = testing_support::RunProgram(testing_support::RequiredEnv("KC_PRINT_PARENT"), {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(sys::CurrentPid()));
}

// The test helper itself: a program it cannot start is a failure that says
// why, not an empty result.
TEST(RunProgramHelper, AProgramThatCannotStartSaysWhy) {
  ScratchDir dir;
  // The scratch folder is new and nothing is put in it, so the name cannot exist. Both platforms
  // report this as error 2, file not found.
  auto r = testing_support::RunProgram(dir / "missing.exe", {});
  EXPECT_EQ(r.out, "");
#ifdef _WIN32
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err.rfind("RunProgram: CreateProcessW failed, error 2\n", 0), 0u) << r.err;
#else
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "RunProgram: execv failed, errno 2\n");
#endif
}

}  // namespace
