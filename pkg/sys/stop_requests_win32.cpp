#include <windows.h>

#include "sys/stop_requests.h"
#include "sys/utf.h"

namespace sys {
namespace {

// Prepared before the handler can run: it runs on a thread of its own
// while the launch waits, and must not allocate. The lock keeps the
// destructor from freeing the path while the handler reads it.
SRWLOCK tokenLock = SRWLOCK_INIT;
std::wstring* tokenToRemove = nullptr;

BOOL WINAPI removeToken(DWORD) {
  AcquireSRWLockExclusive(&tokenLock);
  if (tokenToRemove) DeleteFileW(tokenToRemove->c_str());
  ReleaseSRWLockExclusive(&tokenLock);
  // Not handled: the default handling ends the process, as before.
  return FALSE;
}

}  // namespace

StopRequestForwarder::StopRequestForwarder(const std::string& tokenPath) {
  auto* path = new std::wstring(Widen(tokenPath));
  AcquireSRWLockExclusive(&tokenLock);
  tokenToRemove = path;
  ReleaseSRWLockExclusive(&tokenLock);
  SetConsoleCtrlHandler(removeToken, TRUE);
}

// The handler needs no child: Kavrel runs on.
void StopRequestForwarder::ForwardTo(const Process&) {}

StopRequestForwarder::~StopRequestForwarder() {
  SetConsoleCtrlHandler(removeToken, FALSE);
  AcquireSRWLockExclusive(&tokenLock);
  delete tokenToRemove;
  tokenToRemove = nullptr;
  ReleaseSRWLockExclusive(&tokenLock);
}

}  // namespace sys
