// How much more memory the process may take before a memory cgroup's or the machine's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace utils {

// How much more memory the process can take before a limit around it is reached: the memory
// cgroups it belongs to (version 1 and 2, its own and every ancestor up to the root of the
// mounted hierarchy, since the tightest along the path is the one that holds) and the machine
// itself. Past such a limit allocation does not fail: the kernel's OOM killer ends a process
// in the cgroup, most likely the one holding the most memory.
//
// Only a reading that is consistent is believed: a number, a limit not below the usage it is
// read with, a usage not below what the process knows it holds itself. Anything else (no
// limit, "max", a missing, unreadable or overlong file, a FIFO, garbage) means no limit from
// that file, so a broken or lying file can never lower the room, only leave it unknown.
// Files are opened as utils::HostFileSystem opens them (regular files only, never blocking)
// and read up to a small bound.
//
// Not thread-safe: one caller at a time.
class MemoryLimits {
 public:
  // root is put before every path read (/proc/self/cgroup, /proc/self/mountinfo, /proc/meminfo
  // and the cgroup mount points), so that tests can lay out a tree of their own; empty for the
  // host's own files.
  explicit MemoryLimits(std::string root = {});

  // Bytes the process may still take: the smallest of what each believed cgroup limit leaves
  // (limit - usage, plus the inactive file pages the kernel would reclaim first) and of the
  // machine's MemAvailable. held is memory the process holds and has written to, so is
  // charged for. Where a cgroup leaves at least enough, its memory.stat is not read. nullopt
  // when no limit at all is believed. The cgroups are found at the first call; the limits and
  // usages are read at every call.
  std::optional<uint64_t> Room(uint64_t held,
                               uint64_t enough = std::numeric_limits<uint64_t>::max());

  // Whether the last Room() believed the limit of at least one cgroup, the tightest or not.
  // Other processes in that cgroup (other supervisors among them) take from the same room
  // between two readings, which the machine's own figure already accounts for.
  bool CgroupLimited() const { return cgroup_limited_; }

  // The cgroup directories whose limits are read, the process's own first in each hierarchy.
  const std::vector<std::string>& CgroupDirs();

 private:
  struct Level {
    std::string dir;
    bool v2;
  };
  void Find();
  std::optional<uint64_t> LevelRoom(const Level& level, uint64_t held, uint64_t enough);
  std::optional<uint64_t> MachineRoom(uint64_t held);

  std::string root_;
  bool found_ = false;
  bool cgroup_limited_ = false;
  std::vector<Level> levels_;
  std::vector<std::string> dirs_;
  std::string buf_;
};

}  // namespace utils
