// The bare TCP listener whose connections the tests handle themselves.
#include "support/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testing_support {

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind takes a free port of the kernel's choosing and getsockname reads
  // back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("listener on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  // The flag comes before the join, which would otherwise wait forever; fd_ outlives the thread
  // that polls it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void Listener::Serve(std::function<void(int)> handle) {
  thread_ = std::thread([this, handle] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting at most 50 ms at a time lets an idle loop notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      handle(conn);
      ::close(conn);
    }
  });
}

void Listener::ServeSilently() {
  // The handler returns only at stop_, so connections() stays at 1 and later clients wait in the
  // kernel's queue.
  Serve([this](int) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
}

size_t ReadUpTo(int fd, size_t limit) {
  char buf[65536];
  size_t got = 0;
  while (got < limit) {
    // For a limit of 100000, a full first read of 65536 leaves 34464 to ask for.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void ResetOnClose(int fd) {
  // Lingering on with a zero timeout makes close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace testing_support
