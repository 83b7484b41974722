// The streams the writer and pass-through tests write into (a pipe, a file, a socket), and
// what reads back what each received.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "utils/base/fd.h"

namespace testing_support {

// Everything fd gives until its end of input or an error.
inline std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    auto [n, err] = utils::ReadSome(fd, buf, sizeof buf);
    if (err || n == 0) return got;
    got.append(buf, n);
  }
}

// A stream a writer writes into, and the way to read back what it got.
struct TestStream {
  utils::UniqueFd written, back;
  bool is_file = false;  // read back from the start once writing is over, not as it comes
};

inline TestStream MakePipeStream() {
  utils::Pipe p = utils::MakePipe().value;
  return {std::move(p.write), std::move(p.read)};
}

inline TestStream MakeNonBlockingPipeStream() {
  TestStream s = MakePipeStream();
  ::fcntl(s.written.get(), F_SETFL, ::fcntl(s.written.get(), F_GETFL) | O_NONBLOCK);
  return s;
}

inline TestStream MakeFileStream() {
  char path[] = "/tmp/stream_test_XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  return {utils::UniqueFd(fd), utils::UniqueFd(::dup(fd)), true};
}

inline TestStream MakeSocketStream() {
  int s[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  return {utils::UniqueFd(s[0]), utils::UniqueFd(s[1])};
}

// Collects what reaches a stream: as it arrives, after a pause, for pipes and sockets; from
// the start at the end for a file.
class StreamCollector {
 public:
  explicit StreamCollector(TestStream& s,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : s_(s) {
    if (s.is_file) return;
    reader_ = std::thread([this, pause] {
      std::this_thread::sleep_for(pause);
      got_ = ReadToEnd(s_.back.get());
    });
  }
  ~StreamCollector() { Finish(); }
  StreamCollector(const StreamCollector&) = delete;
  StreamCollector& operator=(const StreamCollector&) = delete;

  // Closes the written end and returns everything the stream received.
  std::string Finish() {
    s_.written.reset();
    if (reader_.joinable()) reader_.join();
    if (s_.is_file) {
      ::lseek(s_.back.get(), 0, SEEK_SET);
      got_ = ReadToEnd(s_.back.get());
    }
    return got_;
  }

 private:
  TestStream& s_;
  std::thread reader_;
  std::string got_;
};

}  // namespace testing_support
