// The in-memory copy of one stream of the command's output, in chunks that never move.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "utils/base/error.h"
#include "utils/base/io.h"

namespace utils {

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
