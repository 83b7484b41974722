// Descriptor system calls with their retries.
#include "utils/base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

namespace {

// Waits until fd can take more, for calls that fail with EAGAIN on a descriptor a parent made
// non-blocking. The flag is the parent's and stays as it is.
Error WaitWritable(int fd) {
  pollfd p = {fd, POLLOUT, 0};
  if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  return {};
}

}  // namespace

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
