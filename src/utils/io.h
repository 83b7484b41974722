#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace utils {

// A sink of bytes. Write takes all of data or fails: a writer that takes fewer bytes than
// it was offered has failed.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;

  // Optional zero-copy path for writers that keep what they receive: Lend returns room
  // (at most max bytes) for the caller to fill, CommitLent(n) then counts the first n bytes
  // of it as written, exactly as Write would have. An empty span means "use Write".
  virtual std::span<char> Lend(size_t max);
  virtual Error CommitLent(size_t n);
};

// One of the process's own descriptors (standard output or error); does not own it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Passes each chunk to its writers in order. The last writer is the real stream and alone
// decides the result; a chunk it refuses has still gone to the writers before it. Those are
// copies, kept as far as they can be: a copy that fails (or throws) is left out from then on,
// so it holds a beginning of the stream, and the real stream goes on without it.
class FanOutWriter final : public Writer {
 public:
  explicit FanOutWriter(std::vector<Writer*> writers)
      : writers_(std::move(writers)), failed_(writers_.size(), false) {}
  Error Write(std::string_view data) override;
  // Lends from the first writer still in use; the committed bytes then go to the others from
  // there.
  std::span<char> Lend(size_t max) override;
  Error CommitLent(size_t n) override;
  // False once a copy has been left out: it lacks the rest of the stream.
  bool copies_complete() const;

 private:
  Error WriteFrom(size_t first, std::string_view data);
  void WriteCopy(size_t i, std::string_view data);
  std::vector<Writer*> writers_;
  std::vector<bool> failed_;  // copies left out
  std::span<char> lent_;
  size_t lent_from_ = 0;
};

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

// A growable in-memory copy of everything written to it, kept in chunks so that growing
// never moves what is already stored. Chunks start small and double up to 2 MiB; the large
// ones are 2 MiB-aligned anonymous mappings whose memory is chosen as CaptureMemory says.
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
  std::string str() const;
  // Appends the content to out and frees each chunk as soon as it has been copied, so the
  // content is never held twice in full. The buffer is empty afterwards.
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
  static void Free(Chunk& c);

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
};

}  // namespace utils
