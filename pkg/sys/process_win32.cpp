/*
 * Finds program files by PATHEXT and PATH, starts them with CreateProcessW and holds the child by
 * its process handle. StartResolved checks the length of the command line, opens the null device
 * for the child's standard handles and hands the new process handle to a Process, which closes it
 * when it is destroyed or assigned over. Wait works on that handle, while Terminate opens one of
 * its own from the pid. Text is converted between UTF-8 and UTF-16 at the system calls.
 */
#include <windows.h>
// After <windows.h>.
#include <tlhelp32.h>

#include <cwctype>

#include "sys/file_info.h"
#include "sys/path.h"
#include "sys/process.h"
#include "sys/quote.h"
#include "sys/system_error.h"
#include "sys/utf.h"

namespace sys {
namespace {

// Value of an environment variable; "" when unset.
std::wstring getEnv(const wchar_t* name) {
  // The call returns the length without the null when the value fits, and the size needed with the
  // null when it does not. A value of 300 units first gives 301, then 300 in a buffer of 301,
  // which ends the loop. It is a loop because the value may grow between two calls.
  std::wstring buf(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

// Lower-cases the list, skips empty entries and adds a missing dot: ".EXE;;PY" gives ".exe" and
// ".py". The order is kept, as findExecutable takes the first match.
std::vector<std::string> extensionList() {
  std::wstring value = getEnv(L"PATHEXT");
  if (value.empty()) return {".com", ".exe", ".bat", ".cmd"};
  for (wchar_t& c : value) c = static_cast<wchar_t>(std::towlower(c));
  std::vector<std::string> exts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = value.find(L';', start);
    std::wstring e = value.substr(start, end == std::wstring::npos ? end : end - start);
    if (!e.empty()) exts.push_back(e[0] == L'.' ? Narrow(e) : "." + Narrow(e));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return exts;
}

// PATH split at each ';' outside double quotes, the quotes then removed.
std::vector<std::string> pathList() {
  std::string value = Narrow(getEnv(L"PATH"));
  std::vector<std::string> dirs;
  if (value.empty()) return dirs;
  std::string cur;
  bool quoted = false;
  // Going byte by byte is right for UTF-8, where the bytes of a longer character are never equal
  // to ';' or '"'. The value "C:\a;b";D:\c with its quotes gives C:\a;b and D:\c.
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      dirs.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  dirs.push_back(cur);
  return dirs;
}

bool hasExtension(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  // A dot counts only after the last separator or drive colon: C:\v1.2\tool has no extension,
  // C:\v1\tool.exe has one.
  auto sep = path.find_last_of(":\\/");
  return sep == std::string::npos || sep < dot;
}

bool isFileEntry(const std::string& path) {
  auto info = Stat(path);
  return !info.err && !(info.value.mode & kModeDir);
}

// The first existing non-folder among `candidate` (when it has an
// extension) and `candidate` with each extension appended; "" for none.
std::string findExecutable(const std::string& candidate, const std::vector<std::string>& exts) {
  // A dot in the name need not start a real extension: when "tool.v2" does not exist,
  // "tool.v2.exe" and the like are still tried below.
  if (hasExtension(candidate) && isFileEntry(candidate)) return candidate;
  for (const auto& e : exts) {
    if (isFileEntry(candidate + e)) return candidate + e;
  }
  return "";
}

HANDLE openNull(DWORD access) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard handle.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Process::Process(Process&& o) noexcept : pid_(o.pid_), handle_(o.handle_) {
  o.pid_ = -1;
  // Without this both objects would close the same handle.
  o.handle_ = nullptr;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Closes the handle held so far, which would otherwise leak; the self-assignment test keeps
    // this from closing the one about to be taken.
    release();
    pid_ = o.pid_;
    handle_ = o.handle_;
    o.pid_ = -1;
    o.handle_ = nullptr;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  pid_ = -1;
}

Error Process::Terminate() {
  std::string id = std::to_string(pid_);
  if (pid_ < 0) return Error("terminate " + id + ": no process");
  // While handle_ is open, Windows does not give the pid to another process, so opening by pid
  // reaches this child.
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_));
  if (!h) return LastSystemError("OpenProcess", id);
  Error err;
  // The error is read before CloseHandle, which may change the thread's last error.
  if (!TerminateProcess(h, 1)) err = LastSystemError("TerminateProcess", id);
  CloseHandle(h);
  return err;
}

Result<int> Process::Wait() {
  std::string id = std::to_string(pid_);
  // The handle stays open after the wait, so a second Wait returns the same exit code at once.
  if (!handle_) return {-1, Error("wait " + id + ": no process")};
  HANDLE h = static_cast<HANDLE>(handle_);
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
    return {-1, LastSystemError("WaitForSingleObject", id)};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return {-1, LastSystemError("GetExitCodeProcess", id)};
  // Codes above 0x7FFFFFFF turn negative: 0xC0000005 becomes -1073741819.
  return {static_cast<int>(code), {}};
}

Error CheckStartArguments(const std::string& argv0, const std::vector<std::string>& args) {
  return CheckCommandLineLength(argv0, args);
}

Result<std::string> ResolveProgram(const std::string& bin) {
  std::vector<std::string> exts = extensionList();
  // A colon counts as well, so "C:tool" is taken as a path and PATH is not searched.
  if (bin.find_first_of(":\\/") != std::string::npos) {
    std::string found = findExecutable(bin, exts);
    if (found.empty()) {
      return {{}, Error("exec: " + Quote(bin) + ": file does not exist", ERROR_FILE_NOT_FOUND)};
    }
    return {found, {}};
  }
  if (!bin.empty()) {
    std::string found = findExecutable(bin, exts);
    if (!found.empty()) return {found, {}};
    for (const auto& dir : pathList()) {
      found = findExecutable(JoinPath({dir, bin}), exts);
      if (!found.empty()) return {found, {}};
    }
  }
  return {
      {},
      Error("exec: " + Quote(bin) + ": executable file not found in %PATH%", ERROR_FILE_NOT_FOUND)};
}

namespace detail {

Result<Process> StartResolved(const std::string& argv0, const std::string& file,
                              const std::vector<std::string>& args) {
  // Comes before the handles are opened, so this return has nothing to close.
  if (Error err = CheckCommandLineLength(argv0, args)) return {{}, err};
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = Widen(QuoteCommandLine(argv));
  std::wstring app = Widen(file);

  HANDLE in = openNull(GENERIC_READ);
  if (in == INVALID_HANDLE_VALUE) return {{}, LastSystemError("open", "NUL")};
  HANDLE out = openNull(GENERIC_WRITE);
  if (out == INVALID_HANDLE_VALUE) {
    Error err = LastSystemError("open", "NUL");
    CloseHandle(in);
    return {{}, err};
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // `app` names the file to run, so the first word of `cmd` serves just as argv[0]. CreateProcessW
  // may write into the command line, which is why `cmd` is a buffer that can be changed. Handle
  // inheritance must be TRUE for the standard handles set above.
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &si, &pi);
  Error err;
  if (!ok) err = LastSystemError("CreateProcess", file);
  // The child has its own copies by now, so these are closed whether or not the start worked.
  CloseHandle(in);
  CloseHandle(out);
  if (err) return {{}, err};
  CloseHandle(pi.hThread);
  Process p;
  p.pid_ = pi.dwProcessId;
  // Ownership passes to the Process, whose release() closes the handle.
  p.handle_ = pi.hProcess;
  return {std::move(p), {}};
}

}  // namespace detail

Pid CurrentPid() { return GetCurrentProcessId(); }

// Walks a snapshot of all processes to this one's entry. The parent id there was recorded when
// this process was created, so that parent may have ended since.
Pid ParentPid() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  DWORD self = GetCurrentProcessId();
  Pid parent = -1;
  PROCESSENTRY32W entry;
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = Widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    // A result of 0 can mean an unset or an empty variable, and the last error tells them apart.
    // It is cleared first so that an older error is not taken for this call's.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(n);
  }
}

// A null value deletes the variable instead of making it empty.
void UnsetEnv(const std::string& name) { SetEnvironmentVariableW(Widen(name).c_str(), nullptr); }

}  // namespace sys
