// A vmsplice of the test program's own, to see the program meet what other kernels answer.
#pragma once

// Replaces the C library's vmsplice in the test program, so that tests can see what the
// program does where the kernel answers otherwise than this machine's does. The definition
// in the executable is the one every call binds to, the program's own code included. Include
// this header in one source file of a test program only: it defines the function.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace testing_support::vmsplice_fault {

// How many more bytes vmsplice may take before it refuses every call with EINVAL, as a system
// call filter or a kernel that cannot pin the memory refuses it; negative: no refusal.
inline std::atomic<long> budget{-1};
// Whether vmsplice takes O_NONBLOCK from the pipe's open file, as some kernels do, and fails
// with EAGAIN when the pipe is full instead of waiting for room.
inline std::atomic<bool> nonblocking_from_file{false};
// The calls made so far.
inline std::atomic<int> calls{0};

}  // namespace testing_support::vmsplice_fault

extern "C" ssize_t vmsplice(int fd, const struct iovec* iov, size_t count, unsigned int flags) {
  namespace fault = testing_support::vmsplice_fault;
  ++fault::calls;
  long budget = fault::budget.load();
  if (budget == 0) {
    errno = EINVAL;
    return -1;
  }
  if (fault::nonblocking_from_file && (::fcntl(fd, F_GETFL) & O_NONBLOCK)) {
    flags |= SPLICE_F_NONBLOCK;
  }
  iovec first = count > 0 ? iov[0] : iovec{};
  if (budget > 0) {
    count = count > 0 ? 1 : 0;
    first.iov_len = std::min(first.iov_len, static_cast<size_t>(budget));
  }
  ssize_t n = ::syscall(SYS_vmsplice, fd, budget > 0 ? &first : iov, count, flags);
  if (n > 0 && budget > 0) fault::budget -= n;
  return n;
}
