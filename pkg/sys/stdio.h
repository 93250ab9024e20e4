// Standard streams. Text is UTF-8 inside the program; an interactive Windows
// console receives it as UTF-16 through WriteConsoleW, anything else gets
// the bytes unchanged.
#pragma once

#include <string_view>

#include "sys/error.h"

namespace sys {

enum class Stream { kStdout, kStderr };

// True when the stream is an interactive console (GetConsoleMode succeeds);
// always false on POSIX, where a terminal takes UTF-8 bytes as they are.
bool IsConsole(Stream s);

// Writes all bytes (pipe/file) or their UTF-16 form (console; invalid UTF-8
// shows as U+FFFD).
Error WriteStream(Stream s, std::string_view bytes);

// Binary mode for the standard streams (Windows), and a closed pipe as a
// write failure instead of a signal (POSIX).
void PrepareStdio();

}  // namespace sys
