// Descriptor system calls with their retries.
#include "utils/base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace utils {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, Error::FromErrno("pipe2", errno)};
  return {{UniqueFd(fds[0]), UniqueFd(fds[1])}, {}};
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return {static_cast<size_t>(r), {}};
    if (errno != EINTR) return {0, Error::FromErrno("read", errno)};
  }
}

Result<size_t> ReadSome(int fd, std::span<char> first, std::span<char> second) {
  iovec iov[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  for (;;) {
    ssize_t r = ::readv(fd, iov, 2);
    if (r >= 0) return {static_cast<size_t>(r), {}};
    if (errno != EINTR) return {0, Error::FromErrno("read", errno)};
  }
}

Error WaitWritable(int fd) {
  pollfd p = {fd, POLLOUT, 0};
  if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  return {};
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor we were given (a pipe shared with a parent that set
        // O_NONBLOCK): wait until it takes more, as a blocking one would have.
        if (Error err = WaitWritable(fd)) return err;
        continue;
      }
      return Error::FromErrno("write", errno);
    }
    if (w == 0) return Error(ErrorKind::kOther, "write: short write");
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace utils
