// Stop reports: the one way a failing run ends. Raising one unwinds to the
// program entry, which writes "panic: MESSAGE", any lines the report grew
// while files were being closed, and a diagnostic line, then exits with 2.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/file.h"

namespace client {

struct StopReport {
  std::string message;
  std::string file;  // the file the report is about, when its message does not name it
};

[[noreturn]] void RaiseStop(std::string_view message);
[[noreturn]] void RaiseStop(const sys::Error& err);
// A failure about the file at `path`: the report's diagnostic lines name it
// when the message does not ("verify asar fail...", a signature failure);
// an empty `path` adds no line.
[[noreturn]] void RaiseStop(const sys::Error& err, const std::string& path);

// The lines a report grew while it was under way, in the order raised;
// TakeGrownLines() empties the list.
std::vector<std::string> TakeGrownLines();

// The report as written: "panic: " and the first message, a "\tpanic: "
// line for each grown one, an empty line, the method line and, for a
// non-empty `file`, the file line. Every text is written as it is, except
// what could start a line of its own or hide one: control characters (C0,
// DEL, C1), U+2028, U+2029 and the bidi embeddings, overrides and isolates
// as \u{HEX}, bytes that are no UTF-8 as \x{HH}, a quote inside the quoted
// method and file as \u{22}, and a backslash that starts "u{" or "x{" as
// \u{5c}. Every other backslash stands for itself, so Windows paths read as
// typed.
std::string StopReportText(const std::string& first, const std::vector<std::string>& grown,
                           const std::string& method, const std::string& file);

// The files an operation holds open whose close failures count. They are
// closed newest first on every way out.
class OpenFiles {
 public:
  OpenFiles() = default;
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  // While a stop report unwinds, closes what is still open; each close
  // failure grows the report.
  ~OpenFiles();

  // Takes ownership; the reference stays valid until the file is closed.
  sys::File& Hold(sys::File file);
  // The normal way out: closes newest first. A close failure raises a stop
  // report, and the files not yet closed are still closed.
  void CloseAll();

 private:
  std::vector<std::unique_ptr<sys::File>> files_;
};

}  // namespace client
