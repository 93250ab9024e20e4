// A Node script as a Windows program, for the Node module's tests under
// Windows Node: it runs the script whose path ends its own file with the
// node.exe that KAVREL_PROGRAM_NODE names, its own arguments passed on as
// written. Node cannot start a script itself there, and Wine would start a
// #! file as a Unix process, which Windows Node's child handling cannot take.
// The path travels inside the program, so a copy (an installation, the
// development loop's) still runs it: after the image, the path in UTF-8,
// its length (4 bytes, little-endian) and "NODEPROG". Windows loads a
// program's image from its headers and ignores what follows.
//
// The script runs in a job that ends with this program: a caller that kills
// the program (a timeout, a kill at a chosen moment) kills the script too,
// as it would kill the program the script plays.
#include <string.h>
#include <wchar.h>
#include <windows.h>

static int fail(const wchar_t* what) {
  DWORD err = GetLastError();
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  wchar_t text[1024];
  int n = swprintf(text, 1024, L"node-program: %ls (error %lu)\n", what, (unsigned long)err);
  char bytes[4096];
  int len = WideCharToMultiByte(CP_UTF8, 0, text, n, bytes, sizeof bytes, NULL, NULL);
  DWORD put;
  if (len > 0) WriteFile(h, bytes, (DWORD)len, &put, NULL);
  return 127;
}

// The command line after the program's own name, as Windows splits argv[0]:
// up to the closing quote if it starts with one, else up to white space.
static const wchar_t* argumentsOf(const wchar_t* cmd) {
  if (*cmd == L'"') {
    ++cmd;
    while (*cmd && *cmd != L'"') ++cmd;
    if (*cmd) ++cmd;
  } else {
    while (*cmd && *cmd != L' ' && *cmd != L'\t') ++cmd;
  }
  return cmd;
}

static int readAt(HANDLE f, LONGLONG at, void* buf, DWORD len) {
  LARGE_INTEGER pos;
  pos.QuadPart = at;
  DWORD got = 0;
  return SetFilePointerEx(f, pos, NULL, FILE_BEGIN) && ReadFile(f, buf, len, &got, NULL) &&
         got == len;
}

static int scriptOf(const wchar_t* self, wchar_t* script) {
  HANDLE f = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return 0;
  static char path[32768 * 3];
  unsigned char tail[12];
  LARGE_INTEGER size;
  int ok = GetFileSizeEx(f, &size) && size.QuadPart >= 12 &&
           readAt(f, size.QuadPart - 12, tail, 12) && memcmp(tail + 4, "NODEPROG", 8) == 0;
  DWORD len = ok ? tail[0] | tail[1] << 8 | tail[2] << 16 | (DWORD)tail[3] << 24 : 0;
  // The length is checked against the file and the buffer before the read.
  ok = ok && len > 0 && len < sizeof path && (LONGLONG)len <= size.QuadPart - 12 &&
       readAt(f, size.QuadPart - 12 - len, path, len);
  CloseHandle(f);
  if (!ok) return 0;
  int w = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, (int)len, script, 32767);
  if (w <= 0) return 0;
  script[w] = 0;
  return 1;
}

// The streams the parent gave: under Wine, a 64-bit parent's C runtime
// block makes this 32-bit program's msvcrt point STD_ERROR_HANDLE at stdout
// (see PrepareStdio in pkg/sys/stdio_win32.cpp).
static void restoreStdHandles(void) {
  STARTUPINFOW given = {0};
  given.cb = sizeof given;
  GetStartupInfoW(&given);
  if (!(given.dwFlags & STARTF_USESTDHANDLES)) return;
  SetStdHandle(STD_INPUT_HANDLE, given.hStdInput);
  SetStdHandle(STD_OUTPUT_HANDLE, given.hStdOutput);
  SetStdHandle(STD_ERROR_HANDLE, given.hStdError);
}

int wmain(void) {
  restoreStdHandles();
  static wchar_t self[32768], script[32768], node[32768];
  DWORD n = GetModuleFileNameW(NULL, self, 32768);
  if (n == 0 || n >= 32768) return fail(L"GetModuleFileName");
  if (!scriptOf(self, script)) return fail(L"no script path at the end of this program");
  DWORD m = GetEnvironmentVariableW(L"KAVREL_PROGRAM_NODE", node, 32768);
  if (m == 0 || m >= 32768) return fail(L"KAVREL_PROGRAM_NODE names no node.exe");

  const wchar_t* rest = argumentsOf(GetCommandLineW());
  size_t len = wcslen(node) + wcslen(script) + wcslen(rest) + 8;
  wchar_t* cmd = HeapAlloc(GetProcessHeap(), 0, len * sizeof(wchar_t));
  if (!cmd) return fail(L"out of memory");
  swprintf(cmd, len, L"\"%ls\" \"%ls\"%ls", node, script, rest);

  HANDLE job = CreateJobObjectW(NULL, NULL);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {0};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(L"job object");

  // The same three streams, whatever they are (pipes, files, NUL).
  STARTUPINFOW si = {0};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE* streams[] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
  for (int i = 0; i < 3; i++) {
    HANDLE h = *streams[i];
    if (h && h != INVALID_HANDLE_VALUE)
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(node, cmd, NULL, NULL, TRUE, CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB,
                      NULL, NULL, &si, &pi) &&
      !CreateProcessW(node, cmd, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi))
    return fail(L"CreateProcess");
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    TerminateProcess(pi.hProcess, 127);
    return fail(L"AssignProcessToJobObject");
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 127;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
