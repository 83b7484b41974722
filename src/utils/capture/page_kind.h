// The memory of the copy's chunks: anonymous mappings, the large ones backed by the kind of
// page that has cost least so far, and what that choice has taken.
#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// The size of the copy's large chunks, one huge page.
inline constexpr size_t kLargeChunk = 2 * 1024 * 1024;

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

// A large chunk (kLargeChunk bytes, aligned to it), its memory filled as CaptureMemory says;
// null when no memory can be had.
char* MapLargeChunk();
// A small chunk of size bytes, faulted in as it is written; null when no memory can be had.
// Mapped, not taken from the heap: what the copy has kept may still be referred to by a pipe
// it was passed on to (FdWriter::WriteKept), so its memory must never be handed to anyone
// else in this process. A freed mapping is gone for good; the pipe keeps the pages it
// refers to.
char* MapSmallChunk(size_t size);
// Gives a chunk of either kind back.
void UnmapChunk(char* chunk, size_t size);

}  // namespace utils
