// Tests of the descriptor writes: short counts, waits and hand-overs by reference.
#include "utils/base/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/patterns.h"
#include "support/vmsplice_fault.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Bulk;

// Both ends of a stream a test writes into and reads back from.
struct Ends {
  utils::UniqueFd written, back;
};

Ends MakePipe() {
  utils::Pipe p = utils::MakePipe().value;
  return {std::move(p.write), std::move(p.read)};
}

Ends MakeSocket() {
  int s[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  return {utils::UniqueFd(s[0]), utils::UniqueFd(s[1])};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads fd to its end in reads of read_size, after a pause before the first.
std::thread Reader(int fd, std::string& got, size_t read_size, std::chrono::milliseconds pause) {
  return std::thread([fd, &got, read_size, pause] {
    std::this_thread::sleep_for(pause);
    std::string buf(read_size, '\0');
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
    }
  });
}

// The two ways data goes out: written, or handed to a pipe by reference.
utils::Error Write(int fd, std::string_view data) { return utils::WriteAll(fd, data); }
utils::Error Hand(int fd, std::string_view data) { return utils::HandToPipe(fd, data).error; }

void Ignore(int) {}

// Streams that take less than they are offered: each writer carries on from where the last
// call stopped, so every byte arrives once and in order.
TEST(WriteAll, ShortCountsAreContinuedWhereTheyStopped) {
  // A handler without SA_RESTART: a blocking write it interrupts returns what it had taken.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = Ignore;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  struct Case {
    const char* what;
    std::function<Ends()> make;
    std::function<utils::Error(int, std::string_view)> write;
    bool interrupt;                     // SIGUSR1 at the writer, over and over, while it writes
    bool vmsplice_nonblocking = false;  // vmsplice fails with EAGAIN on a full pipe
  } cases[] = {
      {"a non-blocking pipe, written",
       [] {
         Ends e = MakePipe();
         SetNonBlocking(e.written.get());
         return e;
       },
       Write, false},
      {"a socket with a tiny send buffer and a send time-out, written",
       [] {
         Ends e = MakeSocket();
         int size = 4096;
         ::setsockopt(e.written.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
         timeval timeout = {0, 10000};
         ::setsockopt(e.written.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
         return e;
       },
       Write, false},
      {"a blocking pipe whose writes a signal interrupts, written", MakePipe, Write, true},
      {"a pipe smaller than the data, handed by reference", MakePipe, Hand, false},
      {"a pipe whose hand-overs a signal interrupts, handed by reference", MakePipe, Hand, true},
      {"a non-blocking pipe, handed by reference where vmsplice refuses a full one",
       [] {
         Ends e = MakePipe();
         SetNonBlocking(e.written.get());
         return e;
       },
       Hand, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::vmsplice_fault::nonblocking_from_file = c.vmsplice_nonblocking;
    Ends e = c.make();
    const std::string data = Bulk(1 << 20);
    std::string got;
    // A slow reader: small reads, so that the writer keeps finding the stream nearly full.
    std::thread reader = Reader(e.back.get(), got, 512, 50ms);
    std::atomic<bool> writing{true};
    std::thread interrupter;
    if (c.interrupt) {
      interrupter = std::thread([&writing, target = ::pthread_self()] {
        while (writing) {
          ::pthread_kill(target, SIGUSR1);
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    utils::Error err = c.write(e.written.get(), data);
    testing_support::vmsplice_fault::nonblocking_from_file = false;
    writing = false;
    if (interrupter.joinable()) interrupter.join();
    e.written.reset();
    reader.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes arrived out of order, twice or not at all";
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Behind a reader that has stopped, a writer on a non-blocking stream waits as a blocking
// one would: asleep, not trying again and again. What it spends while the reader is stopped
// for a second is a few system calls, not that second. This machine's kernel makes vmsplice
// wait for room whatever the pipe's flags say; others refuse it with EAGAIN as write does,
// which the last row stands in for.
TEST(WriteAll, WaitingBehindAStoppedReaderTakesNoProcessorTime) {
  struct Case {
    const char* what;
    std::function<Ends()> make;
    std::function<utils::Error(int, std::string_view)> write;
    bool vmsplice_nonblocking;
  } cases[] = {
      {"a non-blocking pipe, written", MakePipe, Write, false},
      {"a non-blocking socket, written", MakeSocket, Write, false},
      {"a non-blocking pipe, handed by reference", MakePipe, Hand, false},
      {"a non-blocking pipe, handed by reference where vmsplice refuses a full one", MakePipe, Hand,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::vmsplice_fault::nonblocking_from_file = c.vmsplice_nonblocking;
    Ends e = c.make();
    SetNonBlocking(e.written.get());
    const std::string data = Bulk(2 << 20);
    std::string got;
    std::thread reader = Reader(e.back.get(), got, 65536, 1000ms);
    double before = ThreadCpuSeconds();
    utils::Error err = c.write(e.written.get(), data);
    double spent = ThreadCpuSeconds() - before;
    testing_support::vmsplice_fault::nonblocking_from_file = false;
    e.written.reset();
    reader.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(got == data);
    EXPECT_LT(spent, 0.1) << "seconds of processor time spent waiting";
  }
}

TEST(WriteAll, AWriteThatCannotGoOnIsAFailureThatSaysWhy) {
  Ends e = MakePipe();
  e.back.reset();
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  utils::Error written = utils::WriteAll(e.written.get(), "x");
  auto [handed, handed_err] = utils::HandToPipe(e.written.get(), Bulk(32 << 10));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(written);
  EXPECT_EQ(written.sys_errno(), EPIPE) << written.message();
  ASSERT_TRUE(handed_err);
  EXPECT_EQ(handed, 0u);
  EXPECT_EQ(handed_err.sys_errno(), EPIPE) << handed_err.message();
}

}  // namespace
