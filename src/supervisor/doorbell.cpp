// The eventfd behind the doorbell.
#include "supervisor/doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace supervisor {

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Doorbell::Post() {
  uint64_t one = 1;
  // Nonblocking: the only failure is a counter near overflow, and then a post is pending.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Doorbell::Consume() {
  uint64_t n;
  while (::read(fd_.get(), &n, sizeof n) < 0 && errno == EINTR) {
  }
  // Closing is for good: keep the descriptor readable, or a reader that consumed the post
  // of the close together with an earlier one would wait forever.
  if (closed_.load()) Post();
}

void Doorbell::Close() {
  closed_.store(true);
  Post();
}

}  // namespace supervisor
