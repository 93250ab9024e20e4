// Windows: a path that leads to a named pipe connects the opener to the
// pipe's server. Every open of the platform layer lets that server learn who
// the user is (identification) but never act as the user (impersonation).
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "support/scratch_dir.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/utf.h"

namespace {

// A pipe instance this process serves; it reports the level at which it
// can act as its connected client.
class PipeServer {
 public:
  explicit PipeServer(const std::string& path) : path_(path) {
    h_ = CreateNamedPipeW(sys::Widen(path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                          1, 4096, 4096, 0, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << "CreateNamedPipeW " << path << ": " << GetLastError();
  }
  ~PipeServer() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // The client's impersonation level as the server gets it; -1 when the
  // server cannot impersonate at all.
  int ClientLevel() {
    ConnectNamedPipe(h_, nullptr);  // the client is there already: ERROR_PIPE_CONNECTED
    if (!ImpersonateNamedPipeClient(h_)) return -1;
    int level = -1;
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      SECURITY_IMPERSONATION_LEVEL l;
      DWORD n = 0;
      if (GetTokenInformation(token, TokenImpersonationLevel, &l, sizeof l, &n)) level = l;
      CloseHandle(token);
    }
    RevertToSelf();
    return level;
  }

 private:
  std::string path_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The level a server gets from a plain CreateFileW with these flags.
int levelOfRawOpen(const std::string& path, DWORD flags) {
  PipeServer server(path);
  HANDLE c = CreateFileW(sys::Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, flags,
                         nullptr);
  if (c == INVALID_HANDLE_VALUE) return -1;
  int level = server.ClientLevel();
  CloseHandle(c);
  return level;
}

TEST(PipeClient, TheServerMayIdentifyButNotImpersonate) {
  testing_support::ScratchDir dir;
  std::string tag;
  for (char c : dir.path()) tag += (c == '\\' || c == '/' || c == ':') ? '-' : c;
  const std::string path = "\\\\.\\pipe\\kc" + tag;

  // What this system does with a client's quality of service at all.
  int plain = levelOfRawOpen(path, FILE_ATTRIBUTE_NORMAL);
  int asked = levelOfRawOpen(path, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
  if (plain < SecurityImpersonation || asked != SecurityIdentification) {
    // Wine 8 gives every pipe server SecurityImpersonation, from its own
    // token, whatever the client asked for.
    GTEST_SKIP() << "this system does not honour a pipe client's quality of service "
                    "(levels without and with it: "
                 << plain << ", " << asked << ")";
  }

  using Opener = std::function<sys::Result<sys::File>(const std::string&)>;
  const std::pair<const char*, Opener> opens[] = {
      {"OpenRead", [](const std::string& p) { return sys::File::OpenRead(p); }},
      {"CreateTruncate", [](const std::string& p) { return sys::File::CreateTruncate(p); }},
      {"CreateTruncate owner only",
       [](const std::string& p) {
         return sys::File::CreateTruncate(p, sys::File::Access::kOwnerOnly);
       }},
      {"CreateNew", [](const std::string& p) { return sys::File::CreateNew(p); }},
  };
  for (const auto& [label, open] : opens) {
    SCOPED_TRACE(label);
    PipeServer server(path);
    auto [file, err] = open(path);
    if (err) continue;  // not connected: nothing to act on
    EXPECT_EQ(server.ClientLevel(), SecurityIdentification);
  }
  // The file-information open closes at once; where the server can still
  // act as the client that came and went, only as far as identification.
  {
    PipeServer server(path);
    sys::GetFileId(path);
    int level = server.ClientLevel();
    if (level != -1) {
      EXPECT_EQ(level, SecurityIdentification);
    }
  }
}

}  // namespace
