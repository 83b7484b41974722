// A memory cgroup of its own for one test, version 1 or 2.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// Where a memory cgroup for one test can be made, as seen from this process.
struct CgroupPlace {
  std::string parent;      // the directory to make it in; empty when there is none
  bool v2 = false;         // a version 2 hierarchy (memory.max), else version 1
  bool hand_down = false;  // version 2: parent must first hand the memory controller down
  std::string why;         // when there is no place: why not
};

// Finds the place under root (empty: the host itself; a directory of fake /proc and cgroup
// files for tests of this function), through /proc/self/cgroup and /proc/self/mountinfo:
// - version 1: this process's own cgroup in a hierarchy with the memory controller;
// - version 2: the nearest cgroup on this process's path, itself or an ancestor, that hands
//   the memory controller down to its children (a delegated sub-tree). Failing that, the
//   hierarchy's root when the controller is available there but not handed down yet: a root
//   may hand it down while it has members of its own (only the host's real root; a
//   container's root with members refuses, and then there is no place).
// The first hierarchy in the mount table that offers one is taken.
CgroupPlace FindMemoryCgroupPlace(const std::string& root = "");

// A memory cgroup of its own for one test, with a memory limit, made where
// FindMemoryCgroupPlace says; removed afterwards (and the controller taken back from a
// parent that it was handed down from for it).
class MemoryCgroup {
 public:
  // dir() is empty, and why says why, when the machine offers no memory controller here.
  MemoryCgroup(uint64_t limit, std::string* why);
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  const std::string& dir() const { return dir_; }
  bool v2() const { return v2_; }
  // How many times the kernel's OOM killer has ended a process in it.
  long OomKills() const;
  // What its processes use now, and a new limit for them (false when it is refused).
  uint64_t Usage() const;
  bool SetLimit(uint64_t limit) const;

 private:
  void Remove();

  std::string dir_;
  std::string handed_down_at_;  // where this cgroup's parent was given the controller
  bool v2_ = false;
};

}  // namespace testing_support
