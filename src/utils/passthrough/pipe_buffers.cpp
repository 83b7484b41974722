// splice(2) and tee(2) between pipes, with their retries.
#include "utils/passthrough/pipe_buffers.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "utils/base/fd.h"

namespace utils {

Result<size_t> SplicePipe(int from, int to, size_t max) {
  for (;;) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, max, 0);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno != EINTR) return {0, Error::FromErrno("splice", errno)};
  }
}

Result<size_t> TeePipe(int from, int to, size_t max) {
  for (;;) {
    ssize_t n = ::tee(from, to, max, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      // tee waits for room, then links what fits; when another writer filled the pipe in
      // between, it links nothing and says 0, and the next call waits for room again. A 0
      // with nothing to take is the end of input.
      int avail = 0;
      if (::ioctl(from, FIONREAD, &avail) != 0 || avail == 0) {
        return {0, Error(ErrorKind::kOther, "tee: nothing to take")};
      }
      continue;
    }
    if (errno == EINTR) continue;
    // Newer kernels take O_NONBLOCK from either pipe's open file for tee too.
    if (errno == EAGAIN) {
      if (Error err = WaitWritable(to)) return {0, std::move(err)};
      continue;
    }
    return {0, Error::FromErrno("tee", errno)};
  }
}

bool SpliceRefused(const Error& err) {
  switch (err.sys_errno()) {
    case EINVAL:  // not a pipe, or a kernel or emulator that has no such call for it
    case ENOSYS:
    case EPERM:  // a container's system call filter
      return true;
    default:
      return false;
  }
}

}  // namespace utils
