// Tests of the memory limits reading over fake /proc and cgroup trees.
#include "utils/capture/memory_limits.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

constexpr uint64_t kMiB = 1024 * 1024;
// 8,192,000,000 bytes. Both hosts below give this MemAvailable, so a case that expects kAvailable
// says that no cgroup limit was counted; change the figure here and in both meminfo texts
// together.
constexpr uint64_t kAvailable = 8000000ull * 1024;  // MemAvailable in the fake meminfo
// 2^63 - 4096, the largest signed 64-bit number rounded down to a 4 KiB page, which version 1
// shows where no limit is set. It is a valid number, unlike version 2's "max".
constexpr char kV1Unlimited[] = "9223372036854771712\n";

// A host as the kernel shows it: a version 1 memory hierarchy and a version 2 one without the
// memory controller, as on this project's machine; the process in /svc/job of both.
std::map<std::string, std::string> HybridHost() {
  // The job's cgroup has a limit of 64 MiB and a usage of 20 MiB, and its ancestors are unlimited.
  // Its memory.stat gives 1 MiB as inactive_file but 3 MiB as total_inactive_file: the expected
  // rooms use the second, so reading the wrong line would show as 45 MiB instead of 47.
  return {
      {"proc/self/cgroup",
       "12:pids:/svc/job\n4:memory:/svc/job\n1:name=systemd:/svc/job\n"
       "0::/svc/job\n"},
      {"proc/self/mountinfo",
       "23 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
       "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
       "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
      {"proc/meminfo",
       "MemTotal:       16000000 kB\nMemFree:         9000000 kB\n"
       "MemAvailable:    8000000 kB\nBuffers:           24724 kB\n"},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", kV1Unlimited},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", "2000000000\n"},
      {"sys/fs/cgroup/memory/svc/memory.limit_in_bytes", kV1Unlimited},
      {"sys/fs/cgroup/memory/svc/memory.usage_in_bytes", "1000000000\n"},
      {"sys/fs/cgroup/memory/svc/job/memory.limit_in_bytes", "67108864\n"},
      {"sys/fs/cgroup/memory/svc/job/memory.usage_in_bytes", "20971520\n"},
      {"sys/fs/cgroup/memory/svc/job/memory.stat",
       "cache 4194304\ninactive_file 1048576\ntotal_cache 4194304\n"
       "total_inactive_file 3145728\n"},
      {"sys/fs/cgroup/unified/svc/job/cgroup.procs", "1\n"},
  };
}

// A host with only version 2, as systemd's MemoryMax= and containers set it.
std::map<std::string, std::string> UnifiedHost() {
  // The service has a limit of 256 MiB, a usage of 100 MiB and 10 MiB of inactive file pages,
  // which leaves 166 MiB. The slice above it says "max" but has a usage of 900,000,000, so that a
  // case can make it the tighter one by changing its limit alone. The root of the hierarchy gets
  // no memory files, as on a real host.
  return {
      {"proc/self/cgroup", "0::/system.slice/agent.service\n"},
      {"proc/self/mountinfo",
       "23 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"},
      {"proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\n"},
      {"sys/fs/cgroup/system.slice/memory.max", "max\n"},
      {"sys/fs/cgroup/system.slice/memory.current", "900000000\n"},
      {"sys/fs/cgroup/system.slice/agent.service/memory.max", "268435456\n"},
      {"sys/fs/cgroup/system.slice/agent.service/memory.current", "104857600\n"},
      {"sys/fs/cgroup/system.slice/agent.service/memory.stat",
       "anon 90000000\nfile 14000000\nactive_file 4000000\ninactive_file 10485760\n"},
  };
}

// Lays files out under dir; an empty content with the name ending in "|fifo" or "|dir" makes
// that kind of file instead.
void Lay(TempDir& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    size_t bar = path.find('|');
    // Without a bar, find gives npos and substr takes the whole path, so plain names need no
    // branch of their own.
    std::string rel = path.substr(0, bar);
    std::string kind = bar == std::string::npos ? "" : path.substr(bar + 1);
    if (kind == "fifo") {
      // mkfifo creates no parent directories, so the parent is made first. This needs a slash in
      // the path: without one, rfind gives npos and the directory would take the FIFO's own name.
      dir.MakeDir(rel.substr(0, rel.rfind('/')));
      ASSERT_EQ(::mkfifo((dir.path() + "/" + rel).c_str(), 0644), 0);
    } else if (kind == "dir") {
      dir.MakeDir(rel);
    } else {
      dir.Write(rel, content);
    }
  }
}

// One fake host and what Room must answer on it. The changes are laid over the host's files by
// path: a known path is replaced and a new one added.
struct Case {
  const char* name;
  std::map<std::string, std::string> host;
  std::map<std::string, std::string> changes;  // "" with "|remove" in the key removes a file
  // The bytes the process says it holds, passed to Room. A usage or a MemTotal below this figure
  // is not believed, and it limits how many inactive file pages count.
  uint64_t held;
  // No value means that neither a cgroup nor the machine gave a figure to go by, which is
  // different from a room of 0.
  std::optional<uint64_t> room;
};

// Runs each case in a temporary directory of its own, so that no file left by one case can reach
// the next.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<std::string, std::string> files = c.host;
    for (const auto& [path, content] : c.changes) {
      // "|remove" is seven characters long, and the size test keeps the subtraction from wrapping
      // round on shorter paths.
      if (path.size() > 7 && path.substr(path.size() - 7) == "|remove") {
        files.erase(path.substr(0, path.size() - 7));
      } else {
        // A FIFO or a directory takes the place of the host's regular file. Were both laid out,
        // the plain name would sort first and mkfifo would then fail because the path exists.
        if (path.find('|') != std::string::npos) files.erase(path.substr(0, path.find('|')));
        files[path] = content;
      }
    }
    // The tree has to be complete before the MemoryLimits is made, because the cgroups are found
    // only once.
    Lay(dir, files);
    utils::MemoryLimits room(dir.path());
    EXPECT_EQ(room.Room(c.held), c.room);
  }
}

// These must match HybridHost's keys letter for letter: a differing path would add a file beside
// the real one, and the case would test the unchanged host.
constexpr char kJobLimit[] = "sys/fs/cgroup/memory/svc/job/memory.limit_in_bytes";
constexpr char kJobUsage[] = "sys/fs/cgroup/memory/svc/job/memory.usage_in_bytes";
constexpr char kJobStat[] = "sys/fs/cgroup/memory/svc/job/memory.stat";
// What the job's cgroup leaves with its limit, usage and inactive file pages above.
constexpr uint64_t kJobRoom = 64 * kMiB - 20 * kMiB + 3 * kMiB;

// Room is the smallest of what each believed limit leaves: limit - usage + the inactive file pages
// that count. With the tighter ancestor, 1010485760 - 1000000000 leaves 10485760, less than the
// job's 47 MiB. Where the process holds 19 of the 20 MiB used, only 1 MiB can be file pages, so 1
// of the 3 counts and 45 MiB are left. In the subtree case the mount's root /svc is cut from
// /svc/job, so the files lie in /job and 32 - 20 leaves 12 MiB. In mountinfo, \040 is the octal
// escape of a space.
TEST(MemoryLimits, RealLimitsAlongThePathBound) {
  Check({
      {"v1: the process's own cgroup, with its inactive file pages",
       HybridHost(),
       {},
       kMiB,
       kJobRoom},
      {"v1: a tighter ancestor",
       HybridHost(),
       {{"sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "1010485760\n"}},
       kMiB,
       10485760},
      {"v1: the inactive file pages count only beside what the process holds",
       HybridHost(),
       {},
       19 * kMiB,
       64 * kMiB - 20 * kMiB + 1 * kMiB},
      {"v1: no memory.stat",
       HybridHost(),
       {{std::string(kJobStat) + "|remove", ""}},
       kMiB,
       44 * kMiB},
      {"v1: unlimited everywhere leaves the machine's available memory",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}},
       kMiB,
       kAvailable},
      {"v1: a limit without a line feed", HybridHost(), {{kJobLimit, "67108864"}}, kMiB, kJobRoom},
      {"v1: a mount of a subtree, as a container sees its own cgroup",
       HybridHost(),
       {{"proc/self/mountinfo",
         "36 32 0:33 /svc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "33554432\n"},
        {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "20971520\n"}},
       kMiB,
       12 * kMiB},
      {"v1: a mount point with a space in it",
       HybridHost(),
       {{"proc/self/mountinfo", "36 32 0:33 / /cg\\040mem rw - cgroup cgroup rw,memory\n"},
        {"cg mem/svc/job/memory.limit_in_bytes", "25165824\n"},
        {"cg mem/svc/job/memory.usage_in_bytes", "20971520\n"}},
       kMiB,
       4 * kMiB},
      {"v1: memory shares a hierarchy with other controllers",
       HybridHost(),
       {{"proc/self/cgroup", "4:cpu,memory:/svc/job\n"},
        {"proc/self/mountinfo",
         "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n"}},
       kMiB,
       kJobRoom},
      {"v2: the service's own limit", UnifiedHost(), {}, kMiB, 268435456 - 104857600 + 10485760},
      {"v2: a tighter slice above",
       UnifiedHost(),
       {{"sys/fs/cgroup/system.slice/memory.max", "1000000000\n"}},
       kMiB,
       100000000},
      {"v2: the machine is tighter than the cgroup",
       UnifiedHost(),
       {{"proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 100000 kB\n"}},
       kMiB,
       100000ull * 1024},
      {"v2: max everywhere",
       UnifiedHost(),
       {{"sys/fs/cgroup/system.slice/agent.service/memory.max", "max\n"}},
       kMiB,
       kAvailable},
      {"v2: in the root cgroup", UnifiedHost(), {{"proc/self/cgroup", "0::/\n"}}, kMiB, kAvailable},
  });
}

// Whatever a file says, it never lowers the room below what the limits that are real leave;
// a cgroup whose files cannot be believed sets no limit at all.
TEST(MemoryLimits, LyingOrBrokenCgroupFilesSetNoLimit) {
  // Each entry spoils one file of the hybrid host. Since the job's cgroup is the only one there
  // with a real limit, losing it must raise the room to the machine's figure, and not turn it into
  // 0 or no value.
  std::vector<Case> cases;
  struct Lie {
    const char* name;
    std::string file;
    std::string content;
  } lies[] = {
      {"garbage limit", kJobLimit, "lots\n"},
      {"negative limit", kJobLimit, "-1\n"},
      {"a limit below the usage", kJobLimit, "4096\n"},
      {"a limit past 64 bits", kJobLimit, "99999999999999999999999\n"},
      {"hexadecimal", kJobLimit, "0x4000000\n"},
      {"a space before the number", kJobLimit, " 67108864\n"},
      {"two lines", kJobLimit, "67108864\n1\n"},
      {"an empty limit", kJobLimit, ""},
      {"a megabyte of digits", kJobLimit, std::string(1 << 20, '1')},
      {"a FIFO for the limit", std::string(kJobLimit) + "|fifo", ""},
      {"a directory for the limit", std::string(kJobLimit) + "|dir", ""},
      {"a usage below what the process holds", kJobUsage, "4096\n"},
      {"garbage usage", kJobUsage, "\x01\x02\n"},
      {"a usage above the limit", kJobUsage, "67108865\n"},
      {"no usage", std::string(kJobUsage) + "|remove", ""},
      {"no limit", std::string(kJobLimit) + "|remove", ""},
      {"a megabyte of /proc/self/cgroup", "proc/self/cgroup", std::string(1 << 20, ':')},
      {"a FIFO for /proc/self/cgroup", "proc/self/cgroup|fifo", ""},
      {"no /proc/self/cgroup", "proc/self/cgroup|remove", ""},
      {"no mountinfo", "proc/self/mountinfo|remove", ""},
      {"garbage mountinfo", "proc/self/mountinfo", "- - - -\n\n36 - cgroup\n"},
      {"a cgroup outside the namespace", "proc/self/cgroup", "4:memory:/../svc/job\n"},
      {"a cgroup outside the mount", "proc/self/mountinfo",
       "36 32 0:33 /other /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
  };
  // Holding 2 MiB is what makes the usage of 4096 unbelievable: it is well below the limit, but
  // less than the process alone accounts for. The usage of 67108865 is one byte past the limit.
  for (const Lie& lie : lies) {
    cases.push_back({lie.name, HybridHost(), {{lie.file, lie.content}}, 2 * kMiB, kAvailable});
  }
  // A memory.stat that lies can only add what the usage holds besides the process's copy.
  cases.push_back({"a huge inactive file count",
                   HybridHost(),
                   {{kJobStat, "total_inactive_file 99999999999999\n"}},
                   2 * kMiB,
                   64 * kMiB - 2 * kMiB});
  // Only the extra pages are lost here. Limit and usage are still believed and leave 64 - 20 = 44
  // MiB; in the case before, the huge count is cut to the 18 MiB used by others, which gives 62.
  cases.push_back({"a memory.stat that is garbage",
                   HybridHost(),
                   {{kJobStat, "\n\n\xff"}},
                   2 * kMiB,
                   44 * kMiB});
  // Taking the first line would give one byte more than 44 MiB, and taking the second 47 MiB. The
  // exact 44 MiB shows that a name found twice counts for nothing.
  cases.push_back({"inactive file pages named twice",
                   HybridHost(),
                   {{kJobStat, "total_inactive_file 1\ntotal_inactive_file 3145728\n"}},
                   2 * kMiB,
                   44 * kMiB});
  Check(cases);
}

TEST(MemoryLimits, TheMachineCountsOnlyWhenItsFigureIsBelievable) {
  // Lifting the job's limit in each case leaves meminfo as the only possible bound. The case with
  // more available than in all holds 0 bytes, because its MemTotal of 1000 kB is 1,024,000 bytes,
  // less than 1 MiB, and would otherwise be refused for that reason already. The MemTotal past 64
  // bits fits as a number of kB and overflows only when multiplied by 1024.
  Check({
      {"no limit anywhere",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/meminfo|remove", ""}},
       kMiB,
       std::nullopt},
      {"no MemAvailable (before Linux 3.14)",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/meminfo", "MemTotal: 16000000 kB\nMemFree: 1 kB\n"}},
       kMiB,
       std::nullopt},
      {"more available than in all",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n"}},
       0,
       std::nullopt},
      {"less in all than the process holds",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 1000 kB\n"}},
       kMiB,
       std::nullopt},
      {"garbage",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/meminfo", "MemTotal: lots\nMemAvailable: -5 kB\n"}},
       kMiB,
       std::nullopt},
      {"no unit",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/meminfo", "MemTotal: 16000000\nMemAvailable: 800\n"}},
       kMiB,
       std::nullopt},
      {"past 64 bits in bytes",
       HybridHost(),
       {{kJobLimit, kV1Unlimited},
        {"proc/meminfo", "MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n"}},
       kMiB,
       std::nullopt},
      {"a megabyte of meminfo",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/meminfo", std::string(1 << 20, 'M')}},
       kMiB,
       std::nullopt},
      {"the machine alone, without cgroups",
       HybridHost(),
       {{kJobLimit, kV1Unlimited}, {"proc/self/cgroup|remove", ""}},
       kMiB,
       kAvailable},
  });
}

TEST(MemoryLimits, FindsEachHierarchysCgroupAndItsAncestors) {
  TempDir dir;
  Lay(dir, HybridHost());
  // The directories are known from the constructor on, before any call of Room. They are given as
  // the host names them, without the temporary directory in front, and each hierarchy runs from
  // the process's own cgroup up to the mount point.
  utils::MemoryLimits room(dir.path());
  // The version 2 hierarchy is read too: its files are simply missing without the controller.
  EXPECT_EQ(room.CgroupDirs(),
            (std::vector<std::string>{"/sys/fs/cgroup/memory/svc/job", "/sys/fs/cgroup/memory/svc",
                                      "/sys/fs/cgroup/memory", "/sys/fs/cgroup/unified/svc/job",
                                      "/sys/fs/cgroup/unified/svc", "/sys/fs/cgroup/unified"}));
}

// The cgroups are found once; their limits and usage are read at every call, and each call
// says whether a cgroup's limit was believed (the room is then shared with the cgroup's other
// processes), whether or not it was the tightest.
TEST(MemoryLimits, ReadsTheLimitsAgainAtEveryCall) {
  TempDir dir;
  Lay(dir, UnifiedHost());
  utils::MemoryLimits room(dir.path());
  const std::string service = "sys/fs/cgroup/system.slice/agent.service/";
  EXPECT_EQ(room.Room(kMiB), 268435456u - 104857600u + 10485760u);
  EXPECT_TRUE(room.CgroupLimited());
  // Only the usage changes, so the room falls from 174063616 to 78921216 bytes. A usage remembered
  // from the first call would show here.
  dir.Write(service + "memory.current", "200000000\n");
  EXPECT_EQ(room.Room(kMiB), 268435456u - 200000000u + 10485760u);
  // The machine now leaves just 1,024,000 bytes and decides the room, yet the service's limit is
  // still believed, so CgroupLimited stays true.
  dir.Write("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 1000 kB\n");
  EXPECT_EQ(room.Room(kMiB), 1000u * 1024);
  EXPECT_TRUE(room.CgroupLimited());
  // The slice above says "max" too, so no cgroup limit is left, while the room stays the same
  // because the machine sets it.
  dir.Write(service + "memory.max", "max\n");
  EXPECT_EQ(room.Room(kMiB), 1000u * 1024);
  EXPECT_FALSE(room.CgroupLimited());
  dir.Write(service + "memory.max", "4096\n");  // below the usage: not believed
  EXPECT_EQ(room.Room(kMiB), 1000u * 1024);
  EXPECT_FALSE(room.CgroupLimited());
  // Moved elsewhere meanwhile: the cgroups found first are still the ones read.
  dir.Write("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n");
  // Looking the cgroup up again would now lead to the root, which has no limit, and the room would
  // be kAvailable.
  dir.Write("proc/self/cgroup", "0::/\n");
  dir.Write(service + "memory.max", "200000001\n");
  // The new limit is one byte above the usage of 200000000, and the 10 MiB of inactive file pages
  // come on top.
  EXPECT_EQ(room.Room(kMiB), 1u + 10485760u);
  EXPECT_TRUE(room.CgroupLimited());
}

// memory.stat is read only when the limit and usage alone leave less than enough.
TEST(MemoryLimits, InactiveFilePagesAreReadOnlyWhenTheRoomIsShort) {
  TempDir dir;
  Lay(dir, UnifiedHost());
  utils::MemoryLimits room(dir.path());
  const uint64_t bare = 268435456u - 104857600u;
  // The second argument is how much room is enough. Exactly that much is there without the file
  // pages, so they are not added.
  EXPECT_EQ(room.Room(kMiB, bare), bare);
  // One byte short is enough to have them read, and then they count in full: the answer is not cut
  // to the amount asked for.
  EXPECT_EQ(room.Room(kMiB, bare + 1), bare + 10485760u);
}

}  // namespace
