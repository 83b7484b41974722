// The pass-through of one of the command's streams: on to the real stream, and into the copy.
#pragma once

#include <span>
#include <string_view>

#include "utils/base/error.h"
#include "utils/base/io.h"
#include "utils/capture/capture_buffer.h"

namespace utils {

// Passes each piece of a stream on to the real stream and keeps it in the copy. The real
// stream alone decides the result; a piece it refuses has still gone into the copy. A copy
// that fails is left out from then on, and the real stream goes on without it.
//
// Drain takes the command's pipe at the granularity of its own pipe buffers wherever the
// real stream is a pipe: the buffers are moved into a private pipe (splice), linked from
// there into the real stream whole (tee), and the same bytes read from the private pipe into
// the copy. A write of the command's of up to a page lies whole in one buffer, so it reaches
// the reader in one piece, as it would without us, even with other writers on that pipe, and
// what the copy holds is exactly what was passed on, since the private pipe has one writer
// and one reader: us. Where the real stream is no pipe, or splice or tee is refused (an old
// kernel, a filter), pieces are read and written; FdWriter keeps two streams that share a
// destination from landing inside each other's pieces.
class PassThrough final : public Writer {
 public:
  PassThrough(CaptureBuffer& copy, Writer& real) : copy_(copy), real_(real) {}
  Error Write(std::string_view data) override;
  Error Drain(int from, std::span<char> scratch) override;

 private:
  enum class Linked { kDone, kRefused };
  // The pipe buffers way; kRefused when it cannot be used here, before anything was taken
  // or with what was taken passed on already.
  Result<Linked> DrainLinked(int from, std::span<char> scratch);
  // Takes n bytes out of the private pipe into the copy (or, without one, into scratch).
  Error Keep(int pipe, size_t n, std::span<char> scratch);
  void KeepWritten(std::string_view data);

  CaptureBuffer& copy_;
  Writer& real_;
  bool copy_failed_ = false;
};

}  // namespace utils
