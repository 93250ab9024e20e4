/*
 * Builds asar archives in memory. MakeAsar turns a file list into a JSON header and one joined
 * data block, which AsarWithHeader frames with size fields; AppAsar supplies MakeAsar with three
 * fixed paths.
 */
#include "support/asar_writer.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

// Low byte first; bits above the lowest 32 are dropped.
void putLe32(std::string& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string AsarWithHeader(std::string_view json, std::string_view data) {
  // A 10-byte header pads to 12, so the four fields hold 4, 20, 16 and 10, and data starts at byte
  // 28.
  const std::size_t padded = (json.size() + 3) / 4 * 4;
  const std::size_t payload = 4 + padded;  // string length, then the string
  std::string out;
  putLe32(out, 4);
  putLe32(out, 4 + payload);  // the header pickle: its payload size, then the payload
  putLe32(out, payload);
  putLe32(out, json.size());
  out += json;
  out.append(padded - json.size(), '\0');
  out += data;
  return out;
}

std::string MakeAsar(const std::vector<AsarFile>& files) {
  nlohmann::ordered_json header = {{"files", nlohmann::ordered_json::object()}};
  std::string data;
  for (const AsarFile& f : files) {
    nlohmann::ordered_json* dir = &header;
    std::string_view rest = f.path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      dir = &(*dir)["files"][std::string(rest.substr(0, slash))];
      // A folder first met here is still null.
      if (!dir->contains("files")) (*dir)["files"] = nlohmann::ordered_json::object();
      rest = rest.substr(slash + 1);
    }
    (*dir)["files"][std::string(rest)] = {{"size", f.bytes.size()},
                                          {"offset", std::to_string(data.size())}};
    // Appended after its entry, so files of 3 and 5 bytes get offsets "0" and "3".
    data += f.bytes;
  }
  return AsarWithHeader(header.dump(), data);
}

// package.json comes last, 22 + filler bytes into the data.
std::string AppAsar(std::string_view version, std::size_t filler) {
  nlohmann::ordered_json pkg = {{"name", "kavrel"}, {"version", version}, {"main", "main.js"}};
  return MakeAsar({{"main.js", "require('./lib/app');\n"},
                   {"lib/filler.bin", std::string(filler, 'f')},
                   {"package.json", pkg.dump(2) + "\n"}});
}

}  // namespace testing_support
