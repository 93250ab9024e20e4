#include "sys/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace sys {

void DiscardPages(void* p, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + n) / page * page;
  // Private anonymous pages read back as zeros after this; the caller has
  // said it will not read them.
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

// The first number in a small file, or false.
bool readNumber(const std::string& path, std::uint64_t& n) {
  std::ifstream f(path);
  return static_cast<bool>(f >> n);
}

// The room a cgroup folder and each of its parents up to `root` leave:
// limit less usage, the smallest on the way. A level without a limit (the
// file missing, or "max") leaves any amount.
std::uint64_t cgroupRoom(const std::string& root, std::string rel, const char* limitName,
                         const char* usageName) {
  std::uint64_t room = UINT64_MAX;
  for (;;) {
    std::uint64_t limit, usage;
    const std::string dir = root + rel;
    if (readNumber(dir + "/" + limitName, limit) && readNumber(dir + "/" + usageName, usage)) {
      room = std::min(room, limit > usage ? limit - usage : 0);
    }
    if (rel.empty() || rel == "/") break;
    rel.erase(rel.rfind('/'));
  }
  return room;
}

}  // namespace

Result<std::uint64_t> AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t avail = 0, swap = 0;
  bool haveAvail = false, haveSwap = false;
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemAvailable:") {
      avail = kib * 1024;
      haveAvail = true;
    } else if (key == "SwapFree:") {
      swap = kib * 1024;
      haveSwap = true;
    }
  }
  if (!haveAvail || !haveSwap) return {0, Error("/proc/meminfo: no MemAvailable or SwapFree")};
  std::uint64_t room = avail + swap;
  // Lines "ID:CONTROLLERS:PATH"; v2 has the ID 0 and no controllers.
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    std::string rel = line.substr(b + 1);
    if (controllers == ",,") {
      room = std::min(room, cgroupRoom("/sys/fs/cgroup", rel, "memory.max", "memory.current"));
    } else if (controllers.find(",memory,") != std::string::npos) {
      room = std::min(room, cgroupRoom("/sys/fs/cgroup/memory", rel, "memory.limit_in_bytes",
                                       "memory.usage_in_bytes"));
    }
  }
  return {room, {}};
}

}  // namespace sys
