// A bare TCP listener on loopback, for peers that misbehave.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

namespace testing_support {

// A TCP listener on 127.0.0.1 whose connections a test handles itself. Until Serve is called
// nobody accepts them; the kernel still completes the handshakes, so a client connects and
// then waits for an answer that never comes.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // How many connections Serve has accepted.
  int connections() const { return connections_; }
  // True once the listener is being destroyed: a handler that holds its connection open
  // waits for this.
  bool stopping() const { return stop_; }

  // Runs handle(fd) for each accepted connection, one after another on a thread of the
  // listener's; fd is closed after.
  void Serve(std::function<void(int)> handle);
  // Accepts connections and holds each open, neither reading nor answering, until the
  // listener goes.
  void ServeSilently();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads from fd until limit bytes have come, the peer has closed or a read fails; returns
// how many came.
size_t ReadUpTo(int fd, size_t limit);

// Makes the close of fd reset the connection rather than end it politely.
void ResetOnClose(int fd);

}  // namespace testing_support
