// Tests of the capture buffer: every byte kept, and the bound the limits set.
#include "utils/capture/capture_buffer.h"
#include "utils/capture/copy_limit.h"
#include "utils/capture/page_kind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "support/capture_text.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CaptureText;

TEST(CaptureBuffer, KeepsEveryByteAcrossChunksAndReadsOutChunkByChunk) {
  utils::CaptureBuffer buf;
  std::string want;
  // Enough to pass the small chunks and fill several large ones, in odd-sized pieces.
  for (size_t i = 0; want.size() < 9 * 1024 * 1024; ++i) {
    std::string piece(1 + (i * 7919) % 40000, static_cast<char>(i));
    if (i % 3 == 0) {
      ASSERT_FALSE(buf.Write(piece));
    } else {
      std::string_view rest = piece;
      while (!rest.empty()) {
        std::span<char> room = buf.Lend(rest.size());
        ASSERT_FALSE(room.empty());
        std::memcpy(room.data(), rest.data(), room.size());
        ASSERT_FALSE(buf.CommitLent(room.size()));
        rest.remove_prefix(room.size());
      }
    }
    want += piece;
  }
  EXPECT_EQ(buf.size(), want.size());
  EXPECT_TRUE(CaptureText(buf) == want);
  // Read as the report reads it, giving each chunk back as it goes.
  std::string read;
  for (size_t i = 0; i < buf.chunk_count(); ++i) {
    read.append(buf.chunk(i));
    buf.ReleaseChunk(i);
    EXPECT_TRUE(buf.chunk(i).empty());
  }
  EXPECT_TRUE(read == want);
  EXPECT_EQ(buf.size(), 0u);
}

// Each kind of memory keeps every byte; the measured choice tries both kinds first.
TEST(CaptureBuffer, EveryKindOfMemoryKeepsEveryByte) {
  struct Case {
    const char* name;
    utils::CaptureMemory how;
  } cases[] = {
      {"measured", utils::CaptureMemory::kMeasured},
      {"small pages", utils::CaptureMemory::kSmallPages},
      {"huge pages", utils::CaptureMemory::kHugePages},
      {"lazy", utils::CaptureMemory::kLazy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::SetCaptureMemory(c.how);
    utils::CaptureBuffer buf;
    std::string want;
    for (size_t i = 0; want.size() < 9 * 1024 * 1024; ++i) {
      std::string piece(1 + (i * 7919) % 300000, static_cast<char>('a' + i % 26));
      ASSERT_FALSE(buf.Write(piece));
      want += piece;
    }
    EXPECT_TRUE(CaptureText(buf) == want);
  }
  utils::SetCaptureMemory(utils::CaptureMemory::kMeasured);
  utils::CaptureMemoryStats stats = utils::GetCaptureMemoryStats();
  EXPECT_GE(stats.chunks[0], 1u);
  EXPECT_GE(stats.chunks[1], 1u);
}

TEST(CaptureBuffer, ChunksCanBeReadAndReleasedOneByOne) {
  utils::CaptureBuffer buf;
  std::string want(5 * 1024 * 1024, 'x');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i % 251);
  ASSERT_FALSE(buf.Write(want));
  std::string got;
  for (size_t i = 0; i < buf.chunk_count(); ++i) got += buf.chunk(i);
  EXPECT_TRUE(got == want);
  ASSERT_GE(buf.chunk_count(), 3u);
  size_t first = buf.chunk(0).size();
  buf.ReleaseChunk(0);
  buf.ReleaseChunk(0);
  EXPECT_EQ(buf.chunk(0), "");
  EXPECT_EQ(buf.size(), want.size() - first);
  // Later writes go to a chunk of their own, after the others.
  size_t last = buf.chunk_count() - 1;
  buf.ReleaseChunk(last);
  ASSERT_FALSE(buf.Write("tail"));
  EXPECT_EQ(buf.chunk(buf.chunk_count() - 1).substr(0, 4), "tail");
  EXPECT_EQ(buf.chunk(last), "");
}

// A fake host for the capture's memory limits: the process alone in a version 2 cgroup that
// has used 60 MiB, under the given limit; 8 GB available on the machine.
class FakeLimits {
 public:
  explicit FakeLimits(const std::string& max) {
    dir_.Write("proc/self/cgroup", "0::/job\n");
    dir_.Write("proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    dir_.Write("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n");
    dir_.Write("sys/fs/cgroup/job/memory.current", std::to_string(kUsage) + "\n");
    SetMax(max);
    utils::SetCaptureLimitsRoot(dir_.path());
  }
  ~FakeLimits() { utils::SetCaptureLimitsRoot(""); }
  void SetMax(const std::string& max) { dir_.Write("sys/fs/cgroup/job/memory.max", max); }
  void SetUsage(uint64_t bytes) {
    dir_.Write("sys/fs/cgroup/job/memory.current", std::to_string(bytes) + "\n");
  }
  testing_support::TempDir& dir() { return dir_; }

  static constexpr size_t kUsage = 60 * 1024 * 1024;

 private:
  testing_support::TempDir dir_;
};

using testing_support::Bulk;

// The limits are read again as the copy grows, and a lowered limit meets it at its next
// chunk: where the report's room (16 MiB and a tenth of the copy) still fits but two more
// chunks do not, the copy stops and keeps what it holds, and takes chunks again once there is
// room; where the copy already holds more than the report's room allows (other processes took
// the rest), it gives back its last chunks, as many as the room lacks, keeps the beginning of
// its stream, and takes nothing more.
TEST(CaptureBuffer, ALoweredLimitStopsTheCopyOrMakesItGiveBack) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    size_t room, written, lowered;  // above the cgroup's usage, before and after; what was kept
    size_t kept_min, kept_max;
    bool takes_more;  // once the limit is gone
  } cases[] = {
      {"room for the report but not for two more chunks", 30 * kMiB, 6 * kMiB, 20 * kMiB, 6 * kMiB,
       8 * kMiB, true},
      {"less room than the report needs", 100 * kMiB, 12 * kMiB, 10 * kMiB, 1984 * 1024 + 1,
       12 * kMiB - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLimits limits(std::to_string(FakeLimits::kUsage + c.room));
    utils::CaptureBuffer buf;
    std::string data = Bulk(c.written + 8 * kMiB);
    ASSERT_FALSE(buf.Write(std::string_view(data).substr(0, c.written)));
    limits.SetMax(std::to_string(FakeLimits::kUsage + c.lowered));
    EXPECT_TRUE(buf.Write(std::string_view(data).substr(c.written)));
    size_t kept = buf.size();
    EXPECT_GE(kept, c.kept_min);
    EXPECT_LE(kept, c.kept_max);
    EXPECT_TRUE(CaptureText(buf) == data.substr(0, kept));
    limits.SetMax("max\n");
    EXPECT_EQ(!buf.Write("more"), c.takes_more);
    EXPECT_EQ(buf.size(), kept + (c.takes_more ? 4 : 0));
  }
}

// A cgroup's room is shared by every process in it: the copy cannot know what the others
// take between two of its readings, so under a cgroup's limit it reads them before every
// large chunk, and a lowered limit stops it at once. Where only the machine's available memory
// bounds it, it grows by half of what a reading left (at most 64 MiB) before the next.
TEST(CaptureBuffer, UnderACgroupLimitTheLimitsAreReadBeforeEveryChunk) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::string max, meminfo;                  // far from any limit
    std::string lowered_max, lowered_meminfo;  // then close to one
    bool grows_on;
  } cases[] = {
      {"cgroup", std::to_string(FakeLimits::kUsage + 1024 * kMiB),
       "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n",
       std::to_string(FakeLimits::kUsage + 18 * kMiB),
       "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n", false},
      {"the machine alone", "max\n", "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n", "max\n",
       "MemTotal: 16000000 kB\nMemAvailable: 18432 kB\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLimits limits(c.max);
    limits.dir().Write("proc/meminfo", c.meminfo);
    utils::CaptureBuffer buf;
    std::string data = Bulk(12 * kMiB);
    ASSERT_FALSE(buf.Write(std::string_view(data).substr(0, 4 * kMiB)));
    limits.SetMax(c.lowered_max);
    limits.dir().Write("proc/meminfo", c.lowered_meminfo);
    EXPECT_EQ(!buf.Write(std::string_view(data).substr(4 * kMiB)), c.grows_on);
    if (!c.grows_on) {
      EXPECT_LE(buf.size(), 6 * kMiB);
    }
    EXPECT_TRUE(CaptureText(buf) == data.substr(0, buf.size()));
  }
}

// Several supervisors in one cgroup, each taking as much as this copy: whatever they took
// between two readings, the copy stops, and gives back what it took beyond the report's room,
// so that together they leave that room.
TEST(CaptureBuffer, SeveralCopiesInOneCgroupLeaveTheReportsRoomTogether) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kLimit = 200 * kMiB, kOthers = 20 * kMiB;  // the processes, not copies
  for (uint64_t copies : {2, 4, 8}) {
    SCOPED_TRACE(copies);
    FakeLimits limits(std::to_string(kLimit));
    utils::CaptureBuffer buf;
    std::string piece = Bulk(kMiB / 2);
    // As the copies grow alike, each piece of this one comes with as much in each other one.
    uint64_t usage = kOthers;
    limits.SetUsage(usage);
    while (!buf.Write(piece)) {
      usage = kOthers + copies * buf.size();
      if (usage > kLimit) break;  // the cgroup's OOM killer would have struck
      limits.SetUsage(usage);
    }
    usage = kOthers + copies * buf.size();
    ASSERT_LE(usage, kLimit) << buf.size() << " bytes kept";
    EXPECT_GE(kLimit - usage, 16 * kMiB + buf.size() / 10) << buf.size() << " bytes kept";
    // Not all given back: copies that grow in step also give back in step, each what the
    // report's room lacks, so together they give back more than that, but not everything.
    EXPECT_GE(buf.size(), (kLimit - kOthers) / copies / 4);
  }
}

// The room kept for the report grows with the copy: 16 MiB and a tenth of what the copy holds,
// beside the two 2 MiB chunks the streams may be taking. Where the limits leave 24 MiB, that
// fits until the copy holds 40 MiB, and no further: a large copy under a limit leaves the
// report what it needs.
TEST(CaptureBuffer, TheRoomKeptForTheReportGrowsWithTheCopy) {
  constexpr size_t kMiB = 1024 * 1024;
  FakeLimits limits(std::to_string(FakeLimits::kUsage + 24 * kMiB));
  utils::CaptureBuffer buf;
  std::string data = Bulk(48 * kMiB);
  EXPECT_TRUE(buf.Write(data));
  size_t kept = buf.size();
  // Readings close to the limit come before every chunk: the copy stops with the first chunk
  // that would start past 40 MiB.
  EXPECT_GT(kept, 40 * kMiB);
  EXPECT_LE(kept, 42 * kMiB);
  EXPECT_TRUE(CaptureText(buf) == data.substr(0, kept));
}

// A limit read as none (or a file that cannot be believed) leaves the copy unbounded, as
// before the limits were read at all.
TEST(CaptureBuffer, LimitsThatAreNotRealLeaveTheCopyUnbounded) {
  for (const char* max : {"max\n", "garbage", "1\n", "-5\n", ""}) {
    SCOPED_TRACE(max);
    FakeLimits limits(max);
    utils::CaptureBuffer buf;
    EXPECT_FALSE(buf.Write(Bulk(24 * 1024 * 1024)));
  }
}

// On a machine close to running out, the copy takes none of its large chunks.
TEST(CaptureBuffer, TheMachinesAvailableMemoryBoundsTooWithoutACgroup) {
  FakeLimits limits("max\n");
  limits.dir().Write("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 20000 kB\n");
  utils::CaptureBuffer buf;
  std::string data = Bulk(4 * 1024 * 1024);
  EXPECT_TRUE(buf.Write(data));
  // The small chunks alone: 64, 128, 256, 512 and 1024 KiB.
  EXPECT_EQ(buf.size(), 1984u * 1024);
  EXPECT_TRUE(CaptureText(buf) == data.substr(0, buf.size()));
}

}  // namespace
