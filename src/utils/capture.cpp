// The copy's chunks, the kind of pages they get, and the bound the limits set.
#include "utils/capture.h"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/memory_room.h"

namespace utils {

namespace {

constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kHugeChunk = 2 * 1024 * 1024;
constexpr size_t kPage = 4096;

std::atomic<CaptureMemory> capture_memory{CaptureMemory::kMeasured};

// What the large chunks have cost so far in this process, for each kind of page, and the
// choice it makes for the next chunk. Shared by the capture buffers of both streams.
class PageCosts {
 public:
  // Small pages for the first chunk and huge pages for the second, then whichever has cost
  // less. The other kind is tried again after 16, 64, 256, ... chunks, so that it is taken
  // up if it has become the cheaper; every chunk of the kind in use updates its own cost.
  bool NextHuge() {
    std::lock_guard lock(mu_);
    if (cost_[0] < 0) return false;
    if (cost_[1] < 0) return true;
    bool huge = cost_[1] < cost_[0];
    if (++chunks_ == next_probe_) {
      next_probe_ *= 4;
      return !huge;
    }
    return huge;
  }
  void Record(bool huge, int64_t ns) {
    std::lock_guard lock(mu_);
    int64_t& cost = cost_[huge ? 1 : 0];
    // Recent chunks count most: the kernel's cost changes as memory fills up.
    cost = cost < 0 ? ns : (3 * cost + ns) / 4;
    ++stats_.chunks[huge ? 1 : 0];
    stats_.ns[huge ? 1 : 0] += ns;
  }
  CaptureMemoryStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  std::mutex mu_;
  int64_t cost_[2] = {-1, -1};  // nanoseconds per chunk: small pages, huge pages
  uint64_t chunks_ = 0;
  uint64_t next_probe_ = 16;
  CaptureMemoryStats stats_;
};

PageCosts page_costs;

// What the capture buffers of this process hold and have written to, so are charged for.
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

// What a reading of the limits allows: the next large chunk, or none; and how many bytes of
// what the copy already holds it should give back.
struct GrowVerdict {
  bool grow;
  uint64_t give_back;
};

// Stops the copy before it reaches the memory limits around the process. Past a memory
// cgroup's limit allocation does not fail: the kernel's OOM killer ends the process holding
// the most memory, which would be the supervisor with its copy. So before a large chunk the
// limits are read again (MemoryRoom), and the chunk is refused, as when memory runs out, when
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
    room_ = MemoryRoom(std::move(root));
    next_reading_ = 0;
  }

 private:
  std::mutex mu_;
  MemoryRoom room_;
  uint64_t next_reading_ = 0;  // what the copy may hold before the limits are read again
};

CopyLimit copy_limit;

int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A kHugeChunk-sized mapping aligned to kHugeChunk, so the kernel can back it with one
// huge page. Over-map, then unmap the unaligned head and tail.
char* MapAlignedChunk() {
  size_t span = 2 * kHugeChunk;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (base + kHugeChunk - 1) & ~(uintptr_t{kHugeChunk} - 1);
  if (aligned > base) ::munmap(p, aligned - base);
  uintptr_t end = base + span;
  if (end > aligned + kHugeChunk)
    ::munmap(reinterpret_cast<void*>(aligned + kHugeChunk), end - (aligned + kHugeChunk));
  return reinterpret_cast<char*>(aligned);
}

// Writes to every page of a new chunk, so that all it costs to start using it is paid, and
// timed, now. Where its pages are already in place this costs next to nothing; some
// virtual machines still charge a fault for each page's first use.
void Touch(char* chunk) {
  volatile char* v = chunk;
  for (size_t off = 0; off < kHugeChunk; off += kPage) v[off] = 0;
}

// Backs a new chunk with huge pages. Where none can be had, the touch faults in small pages
// one by one, and the cost shows it.
void FillHuge(char* chunk) {
  ::madvise(chunk, kHugeChunk, MADV_HUGEPAGE);
  Touch(chunk);
}

// Backs a new chunk with the system's default pages (small ones, unless transparent huge
// pages are set to "always"), filled in by the kernel in one call: a fault per small page
// costs more. False when the chunk is lost.
bool FillSmall(char* chunk) {
  bool filled = false;
#ifdef MADV_POPULATE_WRITE
  // Linux 5.14 on. Failing for want of memory leaves the pages to fault in as written.
  filled = ::madvise(chunk, kHugeChunk, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;
#endif
  if (!filled) {
    // Older kernels: map the range afresh, filled. A failed fixed mapping may have unmapped
    // the range, so it is then mapped again plainly.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
    if (::mmap(chunk, kHugeChunk, PROT_READ | PROT_WRITE, flags | MAP_POPULATE, -1, 0) != chunk &&
        ::mmap(chunk, kHugeChunk, PROT_READ | PROT_WRITE, flags, -1, 0) != chunk) {
      return false;
    }
  }
  Touch(chunk);
  return true;
}

// The small chunks are mapped too, not taken from the heap: what the copy has kept may still
// be referred to by a pipe it was passed on to (FdWriter::WriteKept), so its memory must never
// be handed to anyone else in this process. A freed mapping is gone for good; the pipe keeps
// the pages it refers to.
char* MapSmallChunk(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// Which kind of page comes cheaper differs from machine to machine, and on one machine with
// its memory's history: a fresh small page costs from about 1 to over 10 microseconds to
// fault in, a huge page from well under that per 4 KiB to more. So each chunk is filled
// when it is made, its cost measured, and the next chunk takes the kind that has cost less.
char* MapLargeChunk() {
  char* chunk = MapAlignedChunk();
  if (chunk == nullptr) return nullptr;
  bool ok = true;
  switch (capture_memory.load(std::memory_order_relaxed)) {
    case CaptureMemory::kMeasured: {
      bool huge = page_costs.NextHuge();
      int64_t start = NowNs();
      if (huge) {
        FillHuge(chunk);
      } else {
        ok = FillSmall(chunk);
      }
      page_costs.Record(huge, NowNs() - start);
      break;
    }
    case CaptureMemory::kSmallPages:
      ok = FillSmall(chunk);
      break;
    case CaptureMemory::kHugePages:
      FillHuge(chunk);
      break;
    case CaptureMemory::kLazy:
      break;
  }
  if (!ok) {
    ::munmap(chunk, kHugeChunk);
    return nullptr;
  }
  return chunk;
}

}  // namespace

void SetCaptureMemory(CaptureMemory how) { capture_memory.store(how); }

CaptureMemoryStats GetCaptureMemoryStats() { return page_costs.stats(); }

void SetCaptureLimitsRoot(std::string root) { copy_limit.SetRoot(std::move(root)); }

CaptureBuffer::~CaptureBuffer() {
  for (Chunk& c : chunks_) Free(c);
}

void CaptureBuffer::Free(Chunk& c) {
  if (c.data == nullptr) return;
  kept_bytes.fetch_sub(c.used, std::memory_order_relaxed);
  c.used = 0;
  ::munmap(c.data, c.capacity);
  c.data = nullptr;
}

bool CaptureBuffer::MayTakeLargeChunk() {
  if (cut_) return false;
  GrowVerdict verdict = copy_limit.MayGrow();
  if (verdict.grow) return true;
  // From the end, large chunks only: the small ones come to under 2 MiB in all. A chunk's
  // pages were all written when it was made (but for the benchmarks' lazy kind), so all of
  // it was charged and is given back.
  uint64_t given = 0;
  while (given < verdict.give_back && !chunks_.empty() && chunks_.back().data != nullptr &&
         chunks_.back().capacity >= kHugeChunk) {
    given += chunks_.back().capacity;
    size_ -= chunks_.back().used;
    Free(chunks_.back());
    chunks_.pop_back();
    // What is written from now on would no longer follow what is kept.
    cut_ = true;
  }
  return false;
}

bool CaptureBuffer::Grow() {
  size_t cap = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kHugeChunk);
  // The small chunks come to under 2 MiB in all, well within the room kept for the report.
  if (cap >= kHugeChunk && !MayTakeLargeChunk()) return false;
  char* data = cap >= kHugeChunk ? MapLargeChunk() : MapSmallChunk(cap);
  if (data == nullptr) return false;
  chunks_.push_back({data, cap, 0});
  return true;
}

std::span<char> CaptureBuffer::Lend(size_t max) {
  if (chunks_.empty() || chunks_.back().data == nullptr ||
      chunks_.back().used == chunks_.back().capacity) {
    if (!Grow()) return {};
  }
  Chunk& c = chunks_.back();
  return {c.data + c.used, std::min(max, c.capacity - c.used)};
}

Error CaptureBuffer::CommitLent(size_t n) {
  if (chunks_.empty() || chunks_.back().data == nullptr ||
      n > chunks_.back().capacity - chunks_.back().used) {
    return Writer::CommitLent(n);
  }
  chunks_.back().used += n;
  size_ += n;
  kept_bytes.fetch_add(n, std::memory_order_relaxed);
  return {};
}

Error CaptureBuffer::Write(std::string_view data) {
  while (!data.empty()) {
    std::span<char> room = Lend(data.size());
    if (room.empty()) return Error(ErrorKind::kOther, "capture buffer: out of memory");
    std::memcpy(room.data(), data.data(), room.size());
    CommitLent(room.size());
    data.remove_prefix(room.size());
  }
  return {};
}

std::string CaptureBuffer::str() const {
  std::string out;
  out.reserve(size_);
  for (const Chunk& c : chunks_) out.append(c.data, c.used);
  return out;
}

void CaptureBuffer::MoveTo(std::string& out) {
  for (Chunk& c : chunks_) {
    out.append(c.data, c.used);
    Free(c);
  }
  chunks_.clear();
  size_ = 0;
}

std::string_view CaptureBuffer::chunk(size_t i) const {
  const Chunk& c = chunks_[i];
  return c.data == nullptr ? std::string_view() : std::string_view(c.data, c.used);
}

void CaptureBuffer::ReleaseChunk(size_t i) {
  Chunk& c = chunks_[i];
  if (c.data == nullptr) return;
  size_ -= c.used;
  Free(c);
}

}  // namespace utils
