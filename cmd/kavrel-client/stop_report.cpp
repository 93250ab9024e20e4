#include "stop_report.h"

#include <cstdint>
#include <cstdio>
#include <exception>

#include "sys/utf.h"

namespace client {
namespace {

std::vector<std::string>& grownLines() {
  static std::vector<std::string> lines;
  return lines;
}

// What a line must not hold as it is: it would end the line, or show it in
// another order than written.
bool hidesALine(std::int32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void appendEscape(std::string* out, char kind, std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, kind == 'x' ? "\\x{%02x}" : "\\u{%x}", static_cast<unsigned>(v));
  *out += buf;
}

// `text` for one line of the report; `quoted` for a text between quotes.
std::string lineText(std::string_view text, bool quoted) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    std::int32_t cp = sys::DecodeUtf8(text, i, &len);
    if (cp < 0) {
      appendEscape(&out, 'x', static_cast<unsigned char>(text[i]));
    } else if (hidesALine(cp) || (quoted && cp == '"') ||
               (cp == '\\' && i + 2 < text.size() && text[i + 2] == '{' &&
                (text[i + 1] == 'u' || text[i + 1] == 'x'))) {
      appendEscape(&out, 'u', static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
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

std::string StopReportText(const std::string& first, const std::vector<std::string>& grown,
                           const std::string& method, const std::string& file) {
  std::string text = "panic: " + lineText(first, false) + "\n";
  for (const std::string& line : grown) text += "\tpanic: " + lineText(line, false) + "\n";
  text += "\nkavrel-client: stopped, method=\"" + lineText(method, true) + "\"\n";
  if (!file.empty()) text += "kavrel-client: file=\"" + lineText(file, true) + "\"\n";
  return text;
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
