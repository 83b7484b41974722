// An eventfd to wake a thread that polls, which can also be closed for good.
#pragma once

#include <atomic>

#include "utils/base/fd.h"

namespace supervisor {

// An eventfd that one side posts to and another waits on with poll, which can also be
// closed for good: from then on it stays readable, however often it is consumed.
class Doorbell {
 public:
  Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Makes fd() readable. Async-signal-safe.
  void Post();
  // Takes the pending posts, without waiting, so fd() is readable again only after the
  // next Post, or at once when closed.
  void Consume();
  void Close();
  // Also orders what was written before Close before what the reader reads after it.
  bool closed() const { return closed_.load(); }
  // Readable when posted to since the last Consume, or closed.
  int fd() const { return fd_.get(); }
  // False when no eventfd could be made (out of descriptors): then nothing can wait on it.
  bool valid() const { return fd_.valid(); }

 private:
  std::atomic<bool> closed_{false};
  utils::UniqueFd fd_;
};

}  // namespace supervisor
