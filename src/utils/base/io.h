// Writers: the sink interface and one of the process's own descriptors.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "utils/base/error.h"

namespace utils {

// A sink of bytes. Write takes all of data or fails: a writer that takes fewer bytes than
// it was offered has failed.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;

  // Takes everything from the pipe from until its end of input, or until a write or a read
  // fails. This one reads into scratch and writes each piece as soon as it has it; writers
  // that can take the pipe's own buffers do better (utils::PassThrough).
  virtual Error Drain(int from, std::span<char> scratch);

  // Duplicates up to max bytes at the front of the pipe from into this writer without taking
  // them from that pipe, as tee(2) does; how many. Only a writer that is itself a pipe can;
  // the others refuse, with an error SpliceRefused() recognises.
  virtual Result<size_t> TeeFrom(int from, size_t max);
};

// One of the process's own descriptors (standard output or error); does not own it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  // Where the descriptor is a pipe, the buffers are linked into it whole (tee(2)): each
  // write the command made of at most a page arrives in one piece, whoever else writes to
  // the same pipe.
  Result<size_t> TeeFrom(int from, size_t max) override;

  // Two writers whose descriptors lead to the same place (2>&1, one socket for both streams)
  // hand their pieces over one at a time, so that neither lands inside the other's: a pipe or
  // a stream socket splits a large write when it fills, and the other stream's bytes would
  // land in the gap. Call before either is used.
  static void ShareWhenSame(FdWriter& a, FdWriter& b);

 private:
  std::unique_lock<std::mutex> Turn();
  int fd_;
  std::shared_ptr<std::mutex> shared_;  // set when another writer leads to the same place
};

}  // namespace utils
