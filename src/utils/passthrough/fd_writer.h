// The real stream: one of the process's own descriptors, standard output or error.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/base/error.h"
#include "utils/base/io.h"

namespace utils {

// One of the process's own descriptors (standard output or error); does not own it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  // Where the descriptor is a pipe, the buffers are linked into it whole (see PassThrough).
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
