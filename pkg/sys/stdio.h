// Standard streams. Text is UTF-8 inside the program; an interactive Windows
// console receives it as UTF-16 through WriteConsoleW, anything else gets
// the bytes unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/error.h"

namespace sys {

enum class Stream { kStdout, kStderr };

// True when the stream is an interactive console (GetConsoleMode succeeds);
// always false on POSIX, where a terminal takes UTF-8 bytes as they are.
bool IsConsole(Stream s);

// Writes all bytes (pipe/file) or their UTF-16 form (console; invalid UTF-8
// shows as U+FFFD). A write that takes nothing fails with "short write".
Error WriteStream(Stream s, std::string_view bytes);

// How many of the `left` UTF-16 units at `units` one console write of at
// most `max` (at least 2) units takes: never the first half of a surrogate
// pair without its second half, which the console would show as two
// replacement characters.
template <typename Unit>
std::size_t ConsoleChunkSize(const Unit* units, std::size_t left, std::size_t max) {
  if (left <= max) return left;
  auto last = static_cast<std::uint32_t>(units[max - 1]);
  bool highSurrogate = last >= 0xD800 && last <= 0xDBFF;
  return highSurrogate ? max - 1 : max;
}

// Binary mode for the standard streams (Windows), and a closed pipe as a
// write failure instead of a signal (POSIX).
void PrepareStdio();

}  // namespace sys
