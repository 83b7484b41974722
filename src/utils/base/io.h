// Writers: the sink interface the command's output is handed to.
#pragma once

#include <cstddef>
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
  // fails. This one reads into scratch and writes each piece as soon as it has it; the
  // pass-through takes the pipe's own buffers instead (utils/passthrough).
  virtual Error Drain(int from, std::span<char> scratch);

  // Links up to max bytes at the front of the pipe from into this writer without taking them
  // from that pipe, as tee(2) does; how many. Only a writer that is itself a pipe can; the
  // others refuse with EINVAL.
  virtual Result<size_t> TeeFrom(int from, size_t max);
};

}  // namespace utils
