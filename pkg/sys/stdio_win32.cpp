#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "sys/stdio.h"
#include "sys/system_error.h"
#include "sys/utf.h"

namespace sys {
namespace {

HANDLE handleOf(Stream s) {
  return GetStdHandle(s == Stream::kStdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

const char* nameOf(Stream s) { return s == Stream::kStdout ? "stdout" : "stderr"; }

Error shortWrite(Stream s) { return Error(std::string("write ") + nameOf(s) + ": short write"); }

constexpr std::size_t kConsoleChunk = 8192;

}  // namespace

bool IsConsole(Stream s) {
  DWORD mode;
  return GetConsoleMode(handleOf(s), &mode) != 0;
}

Error WriteStream(Stream s, std::string_view bytes) {
  HANDLE h = handleOf(s);
  // GetStdHandle gives null when the process has no such stream, as in a program without a
  // console.
  if (h == nullptr || h == INVALID_HANDLE_VALUE)
    return Error(std::string("write ") + nameOf(s) + ": no handle");
  if (IsConsole(s)) {
    std::wstring text = Widen(bytes);
    const wchar_t* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      // If unit 8191 of a longer text is a high surrogate, 8191 units are written and the pair
      // starts the next chunk.
      auto chunk = static_cast<DWORD>(ConsoleChunkSize(p, left, kConsoleChunk));
      DWORD put = 0;
      if (!WriteConsoleW(h, p, chunk, &put, nullptr)) return LastSystemError("write", nameOf(s));
      if (put == 0) return shortWrite(s);
      p += put;
      left -= put;
    }
    return {};
  }
  while (!bytes.empty()) {
    // WriteFile counts in a DWORD, so larger texts go in pieces of at most 0x40000000 bytes.
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(h, bytes.data(), chunk, &put, nullptr))
      return LastSystemError("write", nameOf(s));
    if (put == 0) return shortWrite(s);
    bytes.remove_prefix(put);
  }
  return {};
}

void PrepareStdio() {
  // The streams the parent gave, whatever the C runtime made of them. A
  // 64-bit parent's inherited-descriptor block (lpReserved2, as libuv and
  // so Node write it) holds 8-byte handles, which this 32-bit runtime reads
  // as 4-byte ones: its descriptor 2 gets the parent's stdout. Wine's
  // msvcrt then also points STD_ERROR_HANDLE there, and a stop report would
  // reach the stream that carries a payload. Windows' own runtime leaves
  // the process's handles alone, so this changes nothing there.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  if (si.dwFlags & STARTF_USESTDHANDLES) {
    SetStdHandle(STD_INPUT_HANDLE, si.hStdInput);
    SetStdHandle(STD_OUTPUT_HANDLE, si.hStdOutput);
    SetStdHandle(STD_ERROR_HANDLE, si.hStdError);
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace sys
