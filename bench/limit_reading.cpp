// What one reading of the memory limits costs (utils::MemoryLimits, as the copy takes it before
// a large chunk under a cgroup's limit), in the cgroups this process is in:
//   limit_reading [READINGS]
// Prints the median and p90 in microseconds over READINGS readings (2000), after the first,
// which also finds the cgroups; and what the readings said.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "utils/capture/memory_limits.h"

namespace {

int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  int readings = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (readings < 1) return 2;
  // What the copy asks for when it holds 64 MiB: the report's room and two chunks. Where a
  // cgroup leaves less, its memory.stat is read too, as the copy would.
  constexpr uint64_t kEnough = (16 + 64 / 10 + 4) * uint64_t{1 << 20};
  utils::MemoryLimits room;
  std::optional<uint64_t> first = room.Room(0, kEnough);
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(readings));
  std::optional<uint64_t> last;
  for (int i = 0; i < readings; ++i) {
    int64_t start = NowNs();
    last = room.Room(0, kEnough);
    ns.push_back(NowNs() - start);
  }
  std::sort(ns.begin(), ns.end());
  std::printf("%.1f %.1f us per reading (median, p90 of %d); %zu cgroup levels; room %s MiB%s\n",
              static_cast<double>(ns[ns.size() / 2]) / 1e3,
              static_cast<double>(ns[ns.size() * 9 / 10]) / 1e3, readings, room.CgroupDirs().size(),
              last ? std::to_string(*last >> 20).c_str() : "unknown",
              room.CgroupLimited() ? ", under a cgroup's limit" : "");
  return first.has_value() == last.has_value() ? 0 : 1;
}
