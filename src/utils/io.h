#pragma once

#include <cstddef>
#include <optional>
#include <span>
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

  // Optional path for a source that is a pipe: passes on up to max bytes waiting in `from`
  // while leaving them there, and returns how many (0 at the end of input). The caller then
  // takes exactly those bytes out of `from` and gives them to this writer as usual (Write, or
  // Lend and CommitLent), where whatever was passed on already is not passed on again, before
  // asking again. nullopt: this writer does not pass on, or no longer; use the usual path.
  virtual std::optional<size_t> PassOn(int from, size_t max);
};

// One of the process's own descriptors (standard output or error); does not own it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  // Where the descriptor is a pipe too, the kernel passes the bytes on by reference (tee),
  // which spares writing every byte out of our memory again. Anything tee refuses (not a
  // pipe, O_NONBLOCK set by whoever shares the pipe, a closed reader, a filter) turns it off
  // for good, and the refused bytes, none of which were passed on, take the usual path, whose
  // outcome is then the one a plain write has.
  std::optional<size_t> PassOn(int from, size_t max) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool pass_on_ = true;
  size_t passed_ = 0;  // bytes passed on and not yet given to Write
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
  // The real stream's.
  std::optional<size_t> PassOn(int from, size_t max) override;
  // For tests only (the program reports whatever a copy kept, complete or not): false once a
  // copy has been left out, as it then lacks the rest of the stream.
  bool copies_complete() const;

 private:
  Error WriteFrom(size_t first, std::string_view data);
  void WriteCopy(size_t i, std::string_view data);
  std::vector<Writer*> writers_;
  std::vector<bool> failed_;  // copies left out
  std::span<char> lent_;
  size_t lent_from_ = 0;
};

}  // namespace utils
