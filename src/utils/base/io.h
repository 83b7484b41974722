// Writers: the sink interface, a process descriptor, and the fan-out to the copies.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "utils/base/error.h"

namespace utils {

// A sink of bytes. Write takes all of data or fails: a writer that takes fewer bytes than
// it was offered has failed.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;

  // Optional zero-copy path for writers that keep what they receive: Lend returns room
  // (at most max bytes) for the caller to fill, CommitLent(n) then counts the first n bytes
  // of it as written, exactly as Write would have. An empty span means "use Write". Bytes
  // once committed are never written again and their memory is not reused while the process
  // runs, so they may be passed on by reference (WriteKept).
  virtual std::span<char> Lend(size_t max);
  virtual Error CommitLent(size_t n);

  // Write, for data that stays as it is in memory that is never reused (committed lent
  // room): a writer may hand it on by reference instead of copying it.
  virtual Error WriteKept(std::string_view data) { return Write(data); }
};

// One of the process's own descriptors (standard output or error); does not own it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  // Where the descriptor is a pipe, a large piece of kept data is handed to it by reference
  // (vmsplice), which spares copying every byte out of our memory again. Anything that
  // refuses that (not a pipe, a filter, an old kernel) turns it off for good, and what was
  // not handed on is written as usual, with the outcome a plain write has.
  Error WriteKept(std::string_view data) override;

 private:
  int fd_;
  bool by_reference_ = true;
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

 private:
  Error WriteFrom(size_t first, std::string_view data, bool kept);
  void WriteCopy(size_t i, std::string_view data);
  std::vector<Writer*> writers_;
  std::vector<bool> failed_;  // copies left out
  std::span<char> lent_;
  size_t lent_from_ = 0;
};

}  // namespace utils
