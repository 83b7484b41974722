// The pass-through by whole pipe buffers, and by reads and writes where those cannot be had.
#include "utils/passthrough/passthrough.h"

#include <algorithm>

#include "utils/base/fd.h"
#include "utils/passthrough/pipe_buffers.h"

namespace utils {

namespace {

// Whatever the pipes hold: splice and tee stop at the buffers there are anyway.
constexpr size_t kMaxMove = 1 << 20;

}  // namespace

void PassThrough::KeepWritten(std::string_view data) {
  if (copy_failed_) return;
  if (copy_.Write(data)) copy_failed_ = true;
}

Error PassThrough::Write(std::string_view data) {
  KeepWritten(data);
  return real_.Write(data);
}

Error PassThrough::Keep(int pipe, size_t n, std::span<char> scratch) {
  if (!copy_failed_) {
    uint64_t before = copy_.total();
    Error err = copy_.ReadFrom(pipe, n);
    n -= static_cast<size_t>(copy_.total() - before);
    if (err) copy_failed_ = true;
  }
  while (n > 0) {
    auto [got, err] = ReadSome(pipe, scratch.data(), std::min(n, scratch.size()));
    if (err) return err;
    if (got == 0) return Error(ErrorKind::kOther, "read: the bytes to copy are not there");
    n -= got;
  }
  return {};
}

Result<PassThrough::Linked> PassThrough::DrainLinked(int from, std::span<char> scratch) {
  // Without a descriptor to spare, the plain way still works: it needs none.
  auto [pipe, pipe_err] = MakePipe();
  if (pipe_err) return {Linked::kRefused, {}};
  const int in = pipe.read.get();
  for (;;) {
    auto [n, err] = SplicePipe(from, pipe.write.get(), kMaxMove);
    if (err) return {SpliceRefused(err) ? Linked::kRefused : Linked::kDone, std::move(err)};
    if (n == 0) return {Linked::kDone, {}};
    while (n > 0) {
      auto [linked, tee_err] = real_.TeeFrom(in, n);
      if (tee_err && SpliceRefused(tee_err)) {
        // What was taken already goes on the plain way, and so does the rest.
        while (n > 0) {
          auto [got, rerr] = ReadSome(in, scratch.data(), std::min(n, scratch.size()));
          if (rerr) return {Linked::kDone, std::move(rerr)};
          if (got == 0) return {Linked::kDone, Error(ErrorKind::kOther, "read: bytes missing")};
          n -= got;
          if (Error werr = Write({scratch.data(), got})) {
            // The command wrote the rest of these bytes too: the copy keeps them.
            Keep(in, n, scratch);
            return {Linked::kDone, std::move(werr)};
          }
        }
        return {Linked::kRefused, {}};
      }
      if (tee_err) {
        // The command wrote these bytes: the copy keeps them even though they went no
        // further, as it keeps a piece the real stream refuses.
        Keep(in, n, scratch);
        return {Linked::kDone, std::move(tee_err)};
      }
      if (Error kerr = Keep(in, linked, scratch)) return {Linked::kDone, std::move(kerr)};
      n -= linked;
    }
  }
}

Error PassThrough::Drain(int from, std::span<char> scratch) {
  auto [how, err] = DrainLinked(from, scratch);
  if (how == Linked::kDone) return err;
  return Writer::Drain(from, scratch);
}

}  // namespace utils
