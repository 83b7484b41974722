// Maps the copy's chunks and chooses, chunk by chunk, the kind of page that costs least.
#include "utils/capture/page_kind.h"

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace utils {

namespace {

constexpr size_t kHugeChunk = kLargeChunk;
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

}  // namespace

void SetCaptureMemory(CaptureMemory how) { capture_memory.store(how); }

CaptureMemoryStats GetCaptureMemoryStats() { return page_costs.stats(); }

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

char* MapSmallChunk(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void UnmapChunk(char* chunk, size_t size) { ::munmap(chunk, size); }

}  // namespace utils
