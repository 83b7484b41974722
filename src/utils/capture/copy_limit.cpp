// Reads the memory limits as the copy grows and decides whether it may take one more chunk.
#include "utils/capture/copy_limit.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/capture/memory_limits.h"
#include "utils/capture/page_kind.h"

namespace utils {

namespace {

constexpr uint64_t kHugeChunk = kLargeChunk;

std::atomic<uint64_t> kept_bytes{0};

// Room left for the report beside the copy, when the copy stops. Sending it takes 8 to 10 MiB
// of resident memory on top of the pass-through alone (over HTTP and HTTPS, for a copy of
// 200 MB: libcurl and the libraries it loads, its buffers, the encoder's pieces), of which
// only about 1 MiB is charged to the memory cgroup while those libraries are already in the
// page cache. The room is 16 MiB, and a tenth of the copy for what grows with it, as the
// failure path's peak is to stay within 1.1 times the copy and 16 MiB.
constexpr uint64_t kReportRoom = 16 * 1024 * 1024;

// The most the copy grows between two readings of the limits, where no cgroup limits it.
constexpr uint64_t kMaxReadingInterval = 64 * 1024 * 1024;

// Stops the copy before it reaches the memory limits around the process. Past a memory
// cgroup's limit allocation does not fail: the kernel's OOM killer ends the process holding
// the most memory, which would be the supervisor with its copy. So before a large chunk the
// limits are read again (MemoryLimits), and the chunk is refused, as when memory runs out, when
// it would leave less than the report needs.
//
// Under a cgroup's limit the limits are read before every large chunk. The cgroup's room is
// shared by every process in it, other supervisors among them, and no process can tell how
// much the others take between two of its own readings: four supervisors in one cgroup that
// each grew by half of what a reading left between readings took twice the room, and the OOM
// killer ended two of them. A reading (a few small files) costs tens of microseconds, a
// hundred or so on a loaded machine, against milliseconds for a chunk's fresh pages. With
// every process reading before every chunk, the most they can take beyond a reading is a
// chunk each.
//
// Where no cgroup sets a limit, only the machine's available memory bounds the copy. That
// figure moves with everything on the machine anyway, so there the copy grows by half of what
// the last reading left beyond the need (at most 64 MiB) before the next: the limits are read
// every few dozen chunks far from it, before every chunk close to it.
//
// A reading that leaves less than the report's own room shows a copy that already holds more
// than the room allows (other processes took the rest, or the limit was lowered): the copy
// then gives back its last chunks, as much as is missing. What it keeps is still the
// beginning of the stream, which is what the report sends. Both streams' buffers share the
// readings.
class CopyLimit {
 public:
  GrowVerdict MayGrow() {
    std::lock_guard lock(mu_);
    try {
      uint64_t held = kept_bytes.load(std::memory_order_relaxed);
      if (held < next_reading_) return {true, 0};
      uint64_t report = kReportRoom + held / 10;
      // This chunk, and one the other stream may be taking at the same time.
      uint64_t need = report + 2 * kHugeChunk;
      std::optional<uint64_t> room = room_.Room(held, need);
      if (room && *room < report) return {false, report - *room};
      if (room && *room < need) return {false, 0};
      if (room && room_.CgroupLimited()) {
        next_reading_ = 0;
      } else {
        uint64_t slack = room ? *room - need : kMaxReadingInterval * 2;
        next_reading_ = held + std::min(slack / 2, kMaxReadingInterval);
      }
      return {true, 0};
    } catch (...) {
      return {false, 0};  // not even the few bytes of a path: memory has run out
    }
  }
  void SetRoot(std::string root) {
    std::lock_guard lock(mu_);
    room_ = MemoryLimits(std::move(root));
    next_reading_ = 0;
  }

 private:
  std::mutex mu_;
  MemoryLimits room_;
  uint64_t next_reading_ = 0;  // what the copy may hold before the limits are read again
};

CopyLimit copy_limit;

}  // namespace

void SetCaptureLimitsRoot(std::string root) { copy_limit.SetRoot(std::move(root)); }

GrowVerdict CopyMayGrow() { return copy_limit.MayGrow(); }

void CountKept(uint64_t n) { kept_bytes.fetch_add(n, std::memory_order_relaxed); }

void CountFreed(uint64_t n) { kept_bytes.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace utils
