#include <windows.h>

#include "sys/stop_requests.h"
#include "sys/utf.h"

namespace sys {
namespace {

// Prepared before the handler can run: it runs on a thread of its own
// while the launch waits, and must not allocate.
std::wstring* tokenToRemove = nullptr;

BOOL WINAPI removeToken(DWORD) {
  if (tokenToRemove) DeleteFileW(tokenToRemove->c_str());
  // Not handled: the default handling ends the process, as before.
  return FALSE;
}

}  // namespace

StopRequestForwarder::StopRequestForwarder(const std::string& tokenPath) {
  tokenToRemove = new std::wstring(Widen(tokenPath));
  SetConsoleCtrlHandler(removeToken, TRUE);
}

// The handler needs no child: Kavrel runs on.
void StopRequestForwarder::ForwardTo(const Process&) {}

StopRequestForwarder::~StopRequestForwarder() {
  SetConsoleCtrlHandler(removeToken, FALSE);
  delete tokenToRemove;
  tokenToRemove = nullptr;
}

}  // namespace sys
