#pragma once

#include <cstddef>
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

// A growable in-memory copy of everything written to it, kept in chunks so that growing
// never moves what is already stored. Chunks start small and double up to 2 MiB; the large
// ones are 2 MiB-aligned anonymous mappings asked to use huge pages, which cuts the page
// faults that otherwise dominate the cost of capturing a large output.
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
