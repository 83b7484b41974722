// Where the end-to-end tests make the memory cgroups they bound the copy with. Most machines
// here offer one kind of hierarchy only, so each kind is laid out as fake /proc and cgroup
// files.
#include "support/memory_cgroup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testing_support::CgroupPlace;
using testing_support::FindMemoryCgroupPlace;
using testing_support::TempDir;

// In a mountinfo line the fourth field is the part of the hierarchy that is mounted, the fifth the
// mount point, and what follows the lone dash is the type, source and options. A version 1 mount
// names its controllers in those last options, here memory; a version 2 mount does not, so the
// cases for it supply a cgroup.controllers file.
constexpr char kV1Mount[] = "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
constexpr char kV2Mount[] = "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
constexpr char kV2Only[] = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

TEST(FindMemoryCgroupPlace, TakesTheFirstHierarchyThatOffersTheController) {
  struct Case {
    const char* name;
    // Lines read id:controllers:path, and version 2's has id 0 and no controllers. The path goes
    // below the mount point: /jobs/a on /sys/fs/cgroup/memory gives /sys/fs/cgroup/memory/jobs/a,
    // while a path of / adds nothing.
    const char* cgroup;     // /proc/self/cgroup
    // A std::string, so that a case can join two mounts.
    std::string mountinfo;  // /proc/self/mountinfo
    // cgroup files: path under the fake root, content
    std::vector<std::pair<std::string, std::string>> files;
    // When this is empty, the two flags below are not compared.
    std::string parent;  // under the fake root; empty: none
    // In version 2 a child cgroup has the memory files only if its parent's cgroup.subtree_control
    // lists memory. hand_down is expected true where that list still lacks it, and false for
    // app.slice, which lists it already.
    bool v2, hand_down;
  } cases[] = {
      {"version 1: this process's own memory cgroup",
       "4:memory:/jobs/a\n0::/\n",
       kV1Mount,
       {{"sys/fs/cgroup/unified/cgroup.controllers", "hugetlb\n"}},
       "/sys/fs/cgroup/memory/jobs/a",
       false,
       false},
      {"version 2 without the memory controller, beside version 1 with it (this machine)",
       "4:memory:/\n0::/\n",
       std::string(kV2Mount) + kV1Mount,
       {{"sys/fs/cgroup/unified/cgroup.controllers", "hugetlb\n"}},
       "/sys/fs/cgroup/memory",
       false,
       false},
      {"version 2: a delegated sub-tree above this process's leaf",
       "0::/user.slice/app.slice/run.scope\n",
       kV2Only,
       {{"sys/fs/cgroup/cgroup.controllers", "cpu memory pids\n"},
        {"sys/fs/cgroup/cgroup.subtree_control", "cpu memory pids\n"},
        {"sys/fs/cgroup/user.slice/cgroup.subtree_control", "memory pids\n"},
        {"sys/fs/cgroup/user.slice/app.slice/cgroup.subtree_control", "memory\n"},
        {"sys/fs/cgroup/user.slice/app.slice/run.scope/cgroup.subtree_control", "\n"}},
       "/sys/fs/cgroup/user.slice/app.slice",
       true,
       false},
      {"version 2: the controller available at the root but not handed down",
       "0::/\n",
       kV2Only,
       {{"sys/fs/cgroup/cgroup.controllers", "cpu io memory pids\n"},
        {"sys/fs/cgroup/cgroup.subtree_control", "\n"}},
       "/sys/fs/cgroup",
       true,
       true},
      {"version 2 only, without the memory controller",
       "0::/\n",
       kV2Mount,
       {{"sys/fs/cgroup/unified/cgroup.controllers", "hugetlb\n"},
        {"sys/fs/cgroup/unified/cgroup.subtree_control", "\n"}},
       "",
       false,
       false},
      {"a mount of part of the hierarchy only (a container's view)",
       "0::/lxc/c1\n",
       "30 23 0:26 /lxc/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cgroup.controllers", "memory\n"},
        {"sys/fs/cgroup/cgroup.subtree_control", "memory\n"}},
       "",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that control files laid out for one cannot decide the next.
    TempDir root;
    root.Write("proc/self/cgroup", c.cgroup);
    root.Write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, content] : c.files) root.Write(path, content);
    // The mount points in the fake mountinfo carry no prefix, so the place found is compared with
    // the root put before the expected path.
    CgroupPlace place = FindMemoryCgroupPlace(root.path());
    if (c.parent.empty()) {
      EXPECT_EQ(place.parent, "");
      // Finding no place has to come with a reason.
      EXPECT_NE(place.why, "");
      continue;
    }
    EXPECT_EQ(place.parent, root.path() + c.parent) << place.why;
    EXPECT_EQ(place.v2, c.v2);
    EXPECT_EQ(place.hand_down, c.hand_down);
  }
}

}  // namespace
