// The in-memory copy of one stream of the command's output: its beginning and its end, in
// memory of a fixed size.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/base/error.h"
#include "utils/base/io.h"

namespace utils {

// Keeps the first quarter of its room's worth of a stream and, after that, its last three
// quarters' worth: all that a report of the given size can carry of one stream, since no
// byte encodes in fewer than one. Memory is taken once, at the first write, and pages are
// only touched as bytes arrive, so a short output costs a page or two and an endless one no
// more than the room.
class CaptureBuffer final : public Writer {
 public:
  explicit CaptureBuffer(size_t room);
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;
  ~CaptureBuffer() override;

  Error Write(std::string_view data) override;
  // Reads exactly n bytes from fd, which must have them (a pipe of ours): they go straight
  // into the copy's memory.
  Error ReadFrom(int fd, size_t n);

  // Every byte written so far, kept or not.
  uint64_t total() const { return total_; }
  // The stream's first bytes, and its last ones after them; when nothing was left out
  // between them, the two are adjacent in memory and whole() is all of the stream.
  // Call Settle() once writing is over, before reading the end.
  void Settle();
  std::string_view head() const;
  std::string_view tail() const;
  uint64_t left_out() const { return total_ - head().size() - tail().size(); }
  std::string_view whole() const;  // empty unless left_out() is 0

 private:
  bool Map();
  // Room for up to n more bytes, in order: the rest of the head, then the ring from where
  // it stands, wrapping once. Returns how many iovecs it filled.
  int Room(size_t n, iovec (&iov)[3]);
  void Commit(size_t n);

  size_t head_cap_, ring_cap_;
  char* mem_ = nullptr;
  bool failed_ = false;
  uint64_t total_ = 0;
  size_t ring_pos_ = 0;  // where the next byte of the ring goes
  size_t ring_len_ = 0;  // how much of the ring holds bytes
};

}  // namespace utils
