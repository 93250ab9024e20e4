/*
 * Turns failures into a thrown StopReport and closes an operation's files on the way out. Close
 * failures met while a report unwinds collect in one static list, which TakeGrownLines() hands
 * over.
 */
#include "stop_report.h"

#include <exception>

namespace client {
namespace {

std::vector<std::string>& grownLines() {
  static std::vector<std::string> lines;
  return lines;
}

}  // namespace

void RaiseStop(std::string_view message) { throw StopReport{std::string(message), {}}; }

void RaiseStop(const sys::Error& err) { throw StopReport{err.message(), {}}; }

void RaiseStop(const sys::Error& err, const std::string& path) {
  const bool named = path.empty() || err.message().find(path) != std::string::npos;
  throw StopReport{err.message(), named ? std::string() : path};
}

std::vector<std::string> TakeGrownLines() {
  std::vector<std::string> out;
  out.swap(grownLines());
  return out;
}

sys::File& OpenFiles::Hold(sys::File file) {
  files_.push_back(std::make_unique<sys::File>(std::move(file)));
  return *files_.back();
}

void OpenFiles::CloseAll() {
  while (!files_.empty()) {
    std::unique_ptr<sys::File> f = std::move(files_.back());
    // Taken off the list before Close(): if that raises, the destructor goes on with the remaining
    // files and does not close this one twice.
    files_.pop_back();
    if (sys::Error err = f->Close()) RaiseStop(err);
  }
}

OpenFiles::~OpenFiles() {
  // In normal flow a close failure is CloseAll()'s to report; here it counts only beside an
  // exception already unwinding.
  bool unwinding = std::uncaught_exceptions() > 0;
  while (!files_.empty()) {
    sys::Error err = files_.back()->Close();
    files_.pop_back();
    if (err && unwinding) grownLines().push_back(err.message());
  }
}

}  // namespace client
