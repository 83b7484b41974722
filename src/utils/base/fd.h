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

// Moves up to max bytes from the pipe from into the pipe to (splice(2)), whole pipe buffers at
// a time, so each write the pipe's writer made of at most a page stays in one piece. Waits
// for input as a blocking read would; 0 means end of input. Retried on EINTR.
Result<size_t> SplicePipe(int from, int to, size_t max);

// Duplicates up to max bytes from the front of the pipe from into the pipe to without taking
// them (tee(2)): the pipe to gets references to the same buffers, whole, so another writer of
// that pipe never lands inside one. Waits for room as a blocking write would, whatever
// O_NONBLOCK says; retried on EINTR. Waits for input too: call it when from holds bytes.
Result<size_t> TeePipe(int from, int to, size_t max);

// Whether err from SplicePipe or TeePipe says the call cannot be used here at all (an old
// kernel, a system call filter, a descriptor that is not a pipe), rather than that it failed.
bool SpliceRefused(const Error& err);

// Writes all of data, retrying on EINTR and continuing after partial writes. On a descriptor
// with O_NONBLOCK set, EAGAIN waits until it can take more instead of failing.
Error WriteAll(int fd, std::string_view data);

}  // namespace utils
