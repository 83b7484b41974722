// Owned descriptors, pipes, and reads and writes that retry as their callers need.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "utils/base/error.h"

namespace utils {

// Owns one file descriptor and closes it once. close() is never retried: on Linux the
// descriptor is gone even when close reports EINTR, and a retry could close a descriptor
// another thread has just been given.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec from birth, so no other thread's spawn can inherit them.
Result<Pipe> MakePipe();

// read(2) retried on EINTR. 0 means end of input.
Result<size_t> ReadSome(int fd, char* buf, size_t n);
// The same into first, then second (readv), as one read.
Result<size_t> ReadSome(int fd, std::span<char> first, std::span<char> second);

// Waits until fd can take more, for calls that fail with EAGAIN on a descriptor a parent made
// non-blocking. The flag is the parent's and stays as it is.
Error WaitWritable(int fd);

// Writes all of data, retrying on EINTR and continuing after partial writes. On a descriptor
// with O_NONBLOCK set, EAGAIN waits until it can take more instead of failing.
Error WriteAll(int fd, std::string_view data);

}  // namespace utils
