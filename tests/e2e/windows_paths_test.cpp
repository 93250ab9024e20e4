// Windows path forms end to end: a launch whose every path (options and
// temporary folder) is written as \\?\C:\..., \\SERVER\SHARE\... or
// \\?\UNC\SERVER\SHARE\..., and a client started by such a path, which must
// find its key set beside itself and nowhere else.
//
// Wine maps \\SERVER\SHARE\... to dosdevices\unc\SERVER\SHARE in its prefix,
// so a sandbox made in dosdevices\unc\SERVER is also a share.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "e2e/sandbox.h"
#include "key/keyset.h"
#include "sys/path.h"
#include "sys/process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

const std::string kV2 = "archive version 2\n";

// A UNC server of this test alone: its folder in the prefix, in Windows
// form. Removed when the object goes, and so is dosdevices\unc once no
// other test has a server in it.
class WineServer {
 public:
  WineServer() {
    std::optional<std::string> prefix = GetEnv("WINEPREFIX");
    if (!prefix) {
      std::optional<std::string> home = GetEnv("HOME");
      if (!home) return;
      prefix = *home + "/.wine";
    }
    std::string dosdevices = "Z:" + *prefix + "/dosdevices";
    for (char& c : dosdevices) {
      if (c == '/') c = '\\';
    }
    std::error_code ec;
    if (!fs::is_directory(dosdevices, ec)) return;
    static int count = 0;
    name_ = "kc-test-" + std::to_string(sys::CurrentPid()) + "-" + std::to_string(++count);
    unc_ = dosdevices + "\\unc";
    fs::create_directory(unc_, ec);
    if (!ec && fs::create_directory(unc_ + "\\" + name_, ec)) path_ = unc_ + "\\" + name_;
  }
  ~WineServer() {
    // Only empty folders go: dosdevices\unc stays while another test has a
    // server in it.
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    if (!unc_.empty() && !fs::is_symlink(unc_, ec)) fs::remove(unc_, ec);
  }
  WineServer(const WineServer&) = delete;
  WineServer& operator=(const WineServer&) = delete;

  const std::string& path() const { return path_; }  // "" when not under Wine
  const std::string& name() const { return name_; }

 private:
  std::string name_, unc_, path_;
};

// A sandbox made in `server`'s folder, so that it is a share of it; an
// ordinary one without a server.
std::unique_ptr<Sandbox> makeSandbox(const WineServer& server) {
  if (server.path().empty()) return std::make_unique<Sandbox>();
  EnvOverride tmp("TMP", server.path()), temp("TEMP", server.path());
  return std::make_unique<Sandbox>();
}

// One way of writing the sandbox's paths, from its folder as a drive path
// (`root`) or as SERVER\SHARE (`unc`).
struct Form {
  const char* label;
  bool share;  // needs the sandbox to be a share
  std::function<std::string(const std::string& root, const std::string& unc)> prefix;
};

const Form kForms[] = {
    {"verbatim_drive", false,
     [](const std::string& root, const std::string&) { return "\\\\?\\" + root; }},
    {"unc", true, [](const std::string&, const std::string& unc) { return "\\\\" + unc; }},
    {"verbatim_unc", true,
     [](const std::string&, const std::string& unc) { return "\\\\?\\UNC\\" + unc; }},
};

class WindowsPaths : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (GetParam().share && server_.path().empty()) {
      GTEST_SKIP() << "no Wine prefix to serve a share from";
    }
    box_ = makeSandbox(server_);
    root_ = *box_ / ".";
    share_ = root_.substr(root_.find_last_of('\\') + 1);
    ASSERT_TRUE(root_.size() > 3 && root_[1] == ':' && root_[2] == '\\') << root_;
    formRoot_ = GetParam().prefix(root_, server_.name() + "\\" + share_);
  }

  // `path` (inside the sandbox) written in this case's form.
  std::string form(const std::string& path) const {
    EXPECT_EQ(path.compare(0, root_.size(), root_), 0) << path;
    return formRoot_ + path.substr(root_.size());
  }

  WineServer server_;  // outlives the sandbox made in it
  std::unique_ptr<Sandbox> box_;
  std::string root_, share_, formRoot_;
};

TEST_P(WindowsPaths, LaunchWithEveryPathInThisForm) {
  Sandbox& box = *box_;
  // A pending update, so that -next is read and -key written.
  fs::create_directory(box.next);
  WriteFileBytes(box.next + "\\app.asar", kV2);
  WriteManifest(box.next + "\\app.asar", box.next + "\\asar.key");
  const std::string installedKey = box.keyDir + "\\asar.key", installedAsar = box.asar;

  box.keyDir = form(box.keyDir);
  box.asar = form(box.asar);
  box.bin = form(box.bin);
  box.next = form(box.next);
  box.tmp = form(box.tmp);
  box.UseTemp(box.tmp);
  auto r = box.Launch();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  nlohmann::json rec = box.Record();
  ASSERT_EQ(rec["argv"].size(), 3u) << rec.dump();
  EXPECT_EQ(rec["argv"][0], box.bin);
  const std::string token = rec["token"];
  EXPECT_EQ(token, sys::JoinPath({box.tmp, token.substr(token.find_last_of('\\') + 1)}));
  ASSERT_EQ(rec["runs"].size(), 1u);
  EXPECT_EQ(rec["runs"][0]["status"], 0) << HexDecode(rec["runs"][0]["stderrHex"]);
  EXPECT_EQ(HexDecode(rec["runs"][0]["stdoutHex"]), box.payload);

  EXPECT_EQ(ReadFileBytes(installedAsar), kV2);
  EXPECT_EQ(ReadFileBytes(installedKey), ReadFileBytes(box / "next\\asar.key"));
  EXPECT_TRUE(box.FilesIn(box / "tmp").empty());
}

// The key set is looked for beside the executable. A system that reports
// no absolute path for it (Wine gives "UNC\SERVER\..." for a program on
// a share) leaves the set unusable; a relative path would have been looked
// up from the current folder, where this case plants a set of its own.
TEST_P(WindowsPaths, ClientStartedByThisFormUsesTheKeySetBesideIt) {
  Sandbox& box = *box_;
  box.cwd = box / "cwd";
  const std::string planted = box / ("cwd\\UNC\\" + server_.name() + "\\" + share_);
  fs::create_directories(planted);
  WriteFileBytes(planted + "\\" + key::kKeySetFileName, "{}");
  WriteFileBytes(box / (std::string("cwd\\") + key::kKeySetFileName), "{}");

  box.client = form(box.client);
  box.WritePlan({box.secret}, 1, 0);  // the stand-in's verify-file runs too
  auto r = box.Launch();
  if (r.status == 2) {
    EXPECT_EQ(r.err.rfind("panic: key set unusable: cannot find the folder of the executable\n", 0),
              0u)
        << r.err;
    EXPECT_FALSE(box.Started());
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  nlohmann::json rec = box.Record();
  ASSERT_EQ(rec["runs"].size(), 1u);
  EXPECT_EQ(rec["runs"][0]["status"], 0) << HexDecode(rec["runs"][0]["stderrHex"]);
  EXPECT_EQ(HexDecode(rec["runs"][0]["stdoutHex"]), box.payload);
}

INSTANTIATE_TEST_SUITE_P(Forms, WindowsPaths, ::testing::ValuesIn(kForms),
                         [](const auto& tc) { return std::string(tc.param.label); });

}  // namespace
}  // namespace e2e

#endif  // _WIN32
