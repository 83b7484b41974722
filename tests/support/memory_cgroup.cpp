// Finds where a memory cgroup can be made, and makes and removes one.
#include "support/memory_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

// The first line of path, or "" when it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Writes text to path; errno says why when it could not.
bool WriteTo(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  if (!out) return false;
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

bool Lists(const std::string& words, const std::string& word) {
  return (" " + words + " ").find(" " + word + " ") != std::string::npos;
}

// The parent directory of a cgroup's directory, or "" at the hierarchy's root.
std::string Up(const std::string& dir, const std::string& top) {
  if (dir.size() <= top.size()) return "";
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos || slash < top.size()) return top;
  return dir.substr(0, slash);
}

}  // namespace

CgroupPlace FindMemoryCgroupPlace(const std::string& root) {
  CgroupPlace place;
  std::string v1_path, v2_path;
  std::ifstream cgroups(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    if (controllers.find(",memory,") != std::string::npos) v1_path = line.substr(b + 1);
    if (line.compare(0, 3, "0::") == 0) v2_path = line.substr(b + 1);
  }
  std::vector<std::string> refused;
  std::ifstream mounts(root + "/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash < 4) continue;
    bool v1 = dash[1] == "cgroup" && ("," + dash[3] + ",").find(",memory,") != std::string::npos;
    bool v2 = dash[1] == "cgroup2";
    const std::string& path = v1 ? v1_path : v2_path;
    // Only a mount of the hierarchy's root shows the cgroup at the path named for it.
    if ((!v1 && !v2) || path.empty() || f[3] != "/") continue;
    std::string top = root + f[4];
    std::string own = top + (path == "/" ? "" : path);
    if (v1) {
      place.parent = own;
      return place;
    }
    // Version 2 allows a child's memory.max only where its parent hands the controller down.
    for (std::string dir = own; !dir.empty(); dir = Up(dir, top)) {
      if (Lists(FirstLine(dir + "/cgroup.subtree_control"), "memory")) {
        place.parent = dir;
        place.v2 = true;
        return place;
      }
    }
    if (Lists(FirstLine(top + "/cgroup.controllers"), "memory")) {
      place.parent = top;
      place.v2 = true;
      place.hand_down = true;
      return place;
    }
    refused.push_back(f[4] + " (version 2: its controllers are \"" +
                      FirstLine(top + "/cgroup.controllers") + "\")");
  }
  place.why =
      "no memory controller for this process's cgroup: neither a version 1 hierarchy with it nor "
      "a version 2 cgroup on its path that hands it down";
  for (const std::string& r : refused) place.why += "; " + r;
  return place;
}

MemoryCgroup::MemoryCgroup(uint64_t limit, std::string* why) {
  if (::geteuid() != 0) {
    *why = "making a cgroup needs root";
    return;
  }
  CgroupPlace place = FindMemoryCgroupPlace();
  if (place.parent.empty()) {
    *why = place.why;
    return;
  }
  v2_ = place.v2;
  if (place.hand_down) {
    std::string control = place.parent + "/cgroup.subtree_control";
    if (!WriteTo(control, "+memory")) {
      *why = "cannot hand the memory controller down at " + control + ": " + std::strerror(errno);
      return;
    }
    handed_down_at_ = control;
  }
  std::string dir = place.parent + "/supervisor-e2e-" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = "cannot make a memory cgroup at " + dir + ": " + std::strerror(errno);
    Remove();
    return;
  }
  dir_ = dir;
  std::string file = dir + (v2_ ? "/memory.max" : "/memory.limit_in_bytes");
  if (!WriteTo(file, std::to_string(limit))) {
    *why = "cannot set " + file + ": " + std::strerror(errno);
    Remove();
  }
}

MemoryCgroup::~MemoryCgroup() { Remove(); }

long MemoryCgroup::OomKills() const {
  std::ifstream in(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "oom_kill") return value;
  }
  return 0;
}

uint64_t MemoryCgroup::Usage() const {
  return std::stoull(FirstLine(dir_ + (v2_ ? "/memory.current" : "/memory.usage_in_bytes")));
}

bool MemoryCgroup::SetLimit(uint64_t limit) const {
  return WriteTo(dir_ + (v2_ ? "/memory.max" : "/memory.limit_in_bytes"), std::to_string(limit));
}

void MemoryCgroup::Remove() {
  if (!dir_.empty()) {
    // The last member may take a moment to leave after it has been reaped.
    for (int i = 0; i < 500 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dir_.clear();
  }
  if (!handed_down_at_.empty()) {
    WriteTo(handed_down_at_, "-memory");  // another cgroup may use it by now: then it stays
    handed_down_at_.clear();
  }
}

}  // namespace testing_support
