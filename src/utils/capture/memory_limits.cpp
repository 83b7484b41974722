// Reads the memory cgroups' limits and usages and the machine's available memory.
#include "utils/capture/memory_limits.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "utils/base/fs.h"

namespace utils {
namespace {

// Bounds on what is read. A limit or usage is one number of at most 20 digits; memory.stat
// and /proc/meminfo hold a few dozen lines (about 4 KiB on Linux 6); /proc/self/cgroup one
// line per hierarchy. mountinfo has a line per mount, about 100 to 200 bytes each: 4 MiB is
// room for tens of thousands of mounts. A longer file is not believed.
constexpr size_t kNumberBytes = 64;
constexpr size_t kTableBytes = 64 * 1024;
constexpr size_t kMountinfoBytes = 4 * 1024 * 1024;
constexpr uint64_t kNoLimit = uint64_t{1} << 62;

// Reads path whole into out; false when it cannot be opened or read, or holds more than max
// bytes.
bool ReadBounded(const std::string& path, size_t max, std::string& out) {
  auto [file, err] = HostFileSystem()->Open(path);
  if (err) return false;
  out.resize(max + 1);
  size_t got = 0;
  while (got <= max) {
    auto [n, rerr] = file->Read(out.data() + got, max + 1 - got);
    if (rerr) return false;
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return got <= max;
}

// A decimal count as the kernel writes it: digits, then at most one line feed. nullopt for
// anything else, an overflow included.
std::optional<uint64_t> ParseCount(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The lines of text, each without its line feed.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The value of "key value" (memory.stat) or "key: value kB" (meminfo, with unit) in text.
std::optional<uint64_t> TableValue(std::string_view text, std::string_view key,
                                   std::string_view unit) {
  std::optional<uint64_t> found;
  bool twice = false;
  ForEachLine(text, [&](std::string_view line) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key) return;
    line.remove_prefix(key.size());
    if (line.front() != ' ') return;
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return;
    line.remove_prefix(start);
    if (!unit.empty()) {
      if (line.size() <= unit.size() || line.substr(line.size() - unit.size()) != unit) return;
      line.remove_suffix(unit.size());
    }
    if (found) twice = true;
    found = ParseCount(line);
  });
  if (twice) return std::nullopt;  // which one would be meant?
  return found;
}

// Splits on single spaces.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return out;
}

// mountinfo writes a space, tab, line feed and backslash in a path as \ and three octal digits.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool HasItem(std::string_view list, std::string_view item) {
  while (true) {
    size_t end = list.find(',');
    if (list.substr(0, end) == item) return true;
    if (end == std::string_view::npos) return false;
    list.remove_prefix(end + 1);
  }
}

// An absolute cgroup path without "." or ".." components (a cgroup outside the process's
// cgroup namespace shows as a path with ".." in it).
bool PlainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    if (part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

}  // namespace

MemoryLimits::MemoryLimits(std::string root) : root_(std::move(root)) {}

const std::vector<std::string>& MemoryLimits::CgroupDirs() {
  Find();
  return dirs_;
}

void MemoryLimits::Find() {
  if (found_) return;
  found_ = true;
  std::string cgroups, mounts;
  if (!ReadBounded(root_ + "/proc/self/cgroup", kTableBytes, cgroups)) return;
  if (!ReadBounded(root_ + "/proc/self/mountinfo", kMountinfoBytes, mounts)) return;

  // "hierarchy-ID:controllers:path": the version 1 hierarchy with the memory controller, and
  // the version 2 one ("0::path").
  std::optional<std::string> v1_path, v2_path;
  ForEachLine(cgroups, [&](std::string_view line) {
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    std::string_view path = line.substr(b + 1);
    if (!PlainPath(path)) return;
    if (id == "0" && controllers.empty()) {
      if (!v2_path) v2_path = std::string(path);
    } else if (HasItem(controllers, "memory")) {
      if (!v1_path) v1_path = std::string(path);
    }
  });

  // "ID parent major:minor root mount-point options [optional...] - type source super-options"
  bool have_v1 = false, have_v2 = false;
  ForEachLine(mounts, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) {
      return;
    }
    std::string_view type = dash[1], super = dash[3];
    bool v2 = type == "cgroup2";
    bool v1 = type == "cgroup" && HasItem(super, "memory");
    if (!(v1 && v1_path && !have_v1) && !(v2 && v2_path && !have_v2)) return;
    std::string mount_root = Unescape(f[3]), mount_point = Unescape(f[4]);
    const std::string& path = v1 ? *v1_path : *v2_path;
    // The directory of path under this mount, when the mount shows that part of the tree.
    std::string rel;
    if (mount_root == "/") {
      rel = path == "/" ? "" : path;
    } else if (path == mount_root) {
      rel = "";
    } else if (path.size() > mount_root.size() &&
               path.compare(0, mount_root.size(), mount_root) == 0 &&
               path[mount_root.size()] == '/') {
      rel = path.substr(mount_root.size());
    } else {
      return;
    }
    if (mount_point.empty() || mount_point.front() != '/') return;
    if (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
    if (mount_point == "/") mount_point.clear();
    (v1 ? have_v1 : have_v2) = true;
    // The process's own cgroup first, then each ancestor up to the mount's root.
    std::string dir = mount_point + rel;
    for (;;) {
      levels_.push_back({dir, v2});
      dirs_.push_back(dir.empty() ? "/" : dir);
      if (dir.size() <= mount_point.size()) break;
      dir.erase(dir.rfind('/'));
    }
  });
  buf_.reserve(kTableBytes + 1);
}

std::optional<uint64_t> MemoryLimits::LevelRoom(const Level& level, uint64_t held,
                                                uint64_t enough) {
  std::string dir = root_ + level.dir;
  if (!ReadBounded(dir + (level.v2 ? "/memory.max" : "/memory.limit_in_bytes"), kNumberBytes,
                   buf_)) {
    return std::nullopt;
  }
  std::optional<uint64_t> limit = ParseCount(buf_);
  // "max" (version 2), garbage, or version 1's way of saying none: the largest count of pages
  // that fits a signed 64-bit number of bytes, just under 2^63.
  if (!limit || *limit >= kNoLimit) return std::nullopt;
  if (!ReadBounded(dir + (level.v2 ? "/memory.current" : "/memory.usage_in_bytes"), kNumberBytes,
                   buf_)) {
    return std::nullopt;
  }
  std::optional<uint64_t> usage = ParseCount(buf_);
  // A cgroup the process is really charged to holds at least what the process has written to,
  // and the kernel keeps its usage at or below its limit.
  if (!usage || *usage < held || *limit < *usage) return std::nullopt;
  uint64_t room = *limit - *usage;
  if (room >= enough) return room;
  // File pages that are not in active use are what the kernel reclaims first when the cgroup
  // reaches its limit (a service writing logs keeps its cgroup full of them); they count as
  // room. At most what the usage holds besides the process's own copy.
  if (ReadBounded(dir + "/memory.stat", kTableBytes, buf_)) {
    std::optional<uint64_t> inactive =
        TableValue(buf_, level.v2 ? "inactive_file" : "total_inactive_file", "");
    if (inactive) room += std::min(*inactive, *usage - held);
  }
  return room;
}

std::optional<uint64_t> MemoryLimits::MachineRoom(uint64_t held) {
  if (!ReadBounded(root_ + "/proc/meminfo", kTableBytes, buf_)) return std::nullopt;
  std::optional<uint64_t> total = TableValue(buf_, "MemTotal:", " kB");
  std::optional<uint64_t> available = TableValue(buf_, "MemAvailable:", " kB");
  constexpr uint64_t kMaxKib = std::numeric_limits<uint64_t>::max() / 1024;
  // MemAvailable is missing before Linux 3.14 (RHEL 7 has it); the machine then sets no limit
  // here beyond what allocation failing already shows.
  if (!total || !available || *total > kMaxKib || *available > *total || *total * 1024 < held) {
    return std::nullopt;
  }
  return *available * 1024;
}

std::optional<uint64_t> MemoryLimits::Room(uint64_t held, uint64_t enough) {
  Find();
  std::optional<uint64_t> room = MachineRoom(held);
  cgroup_limited_ = false;
  for (const Level& level : levels_) {
    std::optional<uint64_t> r = LevelRoom(level, held, enough);
    if (!r) continue;
    cgroup_limited_ = true;
    if (!room || *r < *room) room = r;
  }
  return room;
}

}  // namespace utils
