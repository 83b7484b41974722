// The in-memory copy of the command's output, and the memory it stays within.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base/error.h"
#include "utils/base/io.h"

namespace utils {

// How a capture's 2 MiB chunks get their memory. Faulting in fresh memory is most of the
// cost of capturing a large output, and which kind of page is cheaper depends on the
// machine: kMeasured, the default, fills each chunk when it is made, times it, and takes
// the kind that has cost less so far. The others force one kind, for benchmarks.
enum class CaptureMemory {
  kMeasured,
  kSmallPages,  // the system's default pages, filled in bulk when the chunk is made
  kHugePages,   // MADV_HUGEPAGE, faulted in when the chunk is made
  kLazy,        // the system's default pages, each faulted in when first written
};
// Process-wide; set it before capturing.
void SetCaptureMemory(CaptureMemory how);

// What kMeasured has chosen in this process so far: chunks and nanoseconds spent filling
// them, for small pages [0] and huge pages [1].
struct CaptureMemoryStats {
  uint64_t chunks[2] = {0, 0};
  int64_t ns[2] = {0, 0};
};
CaptureMemoryStats GetCaptureMemoryStats();

// The copy is kept within the memory the host leaves it: before large chunks the limits
// around the process are read (utils::MemoryRoom: its memory cgroups, the machine's available
// memory), and the chunk is refused, as when memory runs out, when it would leave too little
// for the report to be built and sent. When a reading shows that the copy already holds more
// than that leaves room for, the buffer that asked gives back its last large chunks and takes
// no more: it keeps the beginning of its stream. Tests point the reading at a tree of fake /proc
// and cgroup files under root (empty: the host's own).
void SetCaptureLimitsRoot(std::string root);

// A growable in-memory copy of everything written to it, kept in chunks so that growing
// never moves what is already stored. Chunks start small and double up to 2 MiB; each is an
// anonymous mapping of its own (the large ones 2 MiB-aligned, their memory chosen as
// CaptureMemory says), so what it has kept is never written again nor its memory reused, as
// Writer::Lend promises.
class CaptureBuffer final : public Writer {
 public:
  CaptureBuffer() = default;
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;
  ~CaptureBuffer() override;

  Error Write(std::string_view data) override;
  std::span<char> Lend(size_t max) override;
  Error CommitLent(size_t n) override;

  size_t size() const { return size_; }

  // For tests only; the report reads the content through chunk() below. The content as one
  // string.
  std::string str() const;
  // For tests only: appends the content to out and empties the buffer, as a test does to
  // reuse one buffer for several runs.
  void MoveTo(std::string& out);

  // The content chunk by chunk, in order, for a reader that gives each chunk back as soon
  // as it has used it. A chunk that has been given back reads as empty.
  size_t chunk_count() const { return chunks_.size(); }
  std::string_view chunk(size_t i) const;
  // Frees chunk i; the others keep their places. Later writes go to a new chunk.
  void ReleaseChunk(size_t i);

 private:
  struct Chunk {
    char* data;
    size_t capacity;
    size_t used;
  };
  bool Grow();
  // Whether the limits allow one more large chunk; gives back the last ones when they show
  // the copy holds too much already.
  bool MayTakeLargeChunk();
  static void Free(Chunk& c);

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  bool cut_ = false;  // chunks were given back: the buffer takes nothing more
};

}  // namespace utils
