// Tests of the calls the pass-through writes and links with: short counts, waits, links
// between pipes and their failures.
#include "utils/passthrough/pipe_buffers.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/patterns.h"
#include "utils/base/fd.h"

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

// Reads exactly n bytes of fd onto got; false when the stream ends or fails first.
bool Take(int fd, size_t n, std::string& got) {
  char buf[16384];
  while (n > 0) {
    auto [r, err] = utils::ReadSome(fd, buf, std::min(n, sizeof buf));
    if (err || r == 0) return false;
    got.append(buf, r);
    n -= r;
  }
  return true;
}

// The two ways data goes out: written, or teed as the pass-through tees the command's pipe.
utils::Error Write(int fd, std::string_view data) { return utils::WriteAll(fd, data); }

// Feeds data into a pipe of its own from another thread and tees it from there into fd,
// taking from that pipe only what each tee linked, so that a tee that linked less than it
// said, or more, shows as bytes lost or doubled.
utils::Error Tee(int fd, std::string_view data) {
  utils::Pipe source = utils::MakePipe().value;
  std::thread feeder([&data, w = std::move(source.write)] { utils::WriteAll(w.get(), data); });
  std::string taken;
  taken.reserve(data.size());
  utils::Error err;
  while (taken.size() < data.size()) {
    auto [n, tee_err] = utils::TeePipe(source.read.get(), fd, data.size() - taken.size());
    if (tee_err) {
      err = tee_err;
      break;
    }
    if (n == 0 || !Take(source.read.get(), n, taken)) {
      err = utils::Error(utils::ErrorKind::kOther, "the source had less than was linked");
      break;
    }
  }
  // The rest, so that the feeder can finish whatever happened.
  Take(source.read.get(), data.size() - taken.size(), taken);
  feeder.join();
  if (!err && taken != data) err = utils::Error(utils::ErrorKind::kOther, "other bytes taken");
  return err;
}

void Ignore(int) {}

// Streams that take less than they are offered: each writer carries on from where the last
// call stopped, so every byte arrives once and in order.
TEST(WriteAllAndTeePipe, ShortCountsAreContinuedWhereTheyStopped) {
  // A handler without SA_RESTART: a blocking call it interrupts returns what it had done.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = Ignore;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto non_blocking_pipe = [] {
    Ends e = MakePipe();
    SetNonBlocking(e.written.get());
    return e;
  };
  struct Case {
    const char* what;
    std::function<Ends()> make;
    std::function<utils::Error(int, std::string_view)> write;
    bool interrupt;  // SIGUSR1 at the writer, over and over, while it writes
  } cases[] = {
      {"a non-blocking pipe, written", non_blocking_pipe, Write, false},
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
      {"a pipe smaller than the data, teed", MakePipe, Tee, false},
      {"a pipe whose tees a signal interrupts, teed", MakePipe, Tee, true},
      // This kernel takes O_NONBLOCK from the pipe for tee too: EAGAIN when it is full.
      {"a non-blocking pipe, teed", non_blocking_pipe, Tee, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
// is a few system calls, not the time it waits. The streams are tried side by side, each in
// a thread of its own whose processor time is its writer's alone.
TEST(WriteAllAndTeePipe, WaitingBehindAStoppedReaderTakesNoProcessorTime) {
  struct Case {
    const char* what;
    std::function<Ends()> make;
    std::function<utils::Error(int, std::string_view)> write;
  } const cases[] = {
      {"a non-blocking pipe, written", MakePipe, Write},
      {"a non-blocking socket, written", MakeSocket, Write},
      {"a non-blocking pipe, teed", MakePipe, Tee},
  };
  constexpr auto kStopped = 500ms;
  const std::string data = Bulk(2 << 20);
  struct Outcome {
    utils::Error err;
    bool arrived = false;
    std::chrono::steady_clock::duration waited{};
    double spent = 0;
  } outcomes[std::size(cases)];
  std::vector<std::thread> writers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    writers.emplace_back([&c = cases[i], &o = outcomes[i], &data, kStopped] {
      Ends e = c.make();
      SetNonBlocking(e.written.get());
      std::string got;
      std::thread reader = Reader(e.back.get(), got, 65536, kStopped);
      auto start = std::chrono::steady_clock::now();
      double before = ThreadCpuSeconds();
      o.err = c.write(e.written.get(), data);
      o.spent = ThreadCpuSeconds() - before;
      o.waited = std::chrono::steady_clock::now() - start;
      e.written.reset();
      reader.join();
      o.arrived = got == data;
    });
  }
  for (std::thread& t : writers) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Outcome& o = outcomes[i];
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_TRUE(o.arrived);
    EXPECT_GE(o.waited, kStopped * 9 / 10) << "the writer did not wait for the reader at all";
    EXPECT_LT(o.spent, 0.1) << "seconds of processor time spent waiting";
  }
}

// A stream whose reader has gone: the failure names the cause, and the source pipe keeps
// what a tee could not pass on.
TEST(WriteAllAndTeePipe, ACallThatCannotGoOnIsAFailureThatSaysWhy) {
  Ends e = MakePipe();
  e.back.reset();
  utils::Pipe source = utils::MakePipe().value;
  const std::string data = Bulk(32 << 10);
  ASSERT_FALSE(utils::WriteAll(source.write.get(), data));
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  utils::Error written = utils::WriteAll(e.written.get(), "x");
  auto [teed, tee_err] = utils::TeePipe(source.read.get(), e.written.get(), data.size());
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(written);
  EXPECT_EQ(written.sys_errno(), EPIPE) << written.message();
  EXPECT_FALSE(utils::SpliceRefused(written));
  ASSERT_TRUE(tee_err);
  EXPECT_EQ(teed, 0u);
  EXPECT_EQ(tee_err.sys_errno(), EPIPE) << tee_err.message();
  EXPECT_FALSE(utils::SpliceRefused(tee_err)) << "a broken pipe is a failure, not a refusal";
  int left = 0;
  ASSERT_EQ(::ioctl(source.read.get(), FIONREAD, &left), 0);
  EXPECT_EQ(static_cast<size_t>(left), data.size());
}

// Where the destination is no pipe, tee is refused in the way SpliceRefused knows, and
// nothing is taken from the source.
TEST(WriteAllAndTeePipe, ATeeIntoWhatIsNoPipeIsRefused) {
  struct Case {
    const char* what;
    std::function<utils::UniqueFd()> open;
  } cases[] = {
      {"a stream socket", [] { return std::move(MakeSocket().written); }},
      {"a character device",
       [] { return utils::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    utils::UniqueFd to = c.open();
    ASSERT_TRUE(to.valid());
    utils::Pipe source = utils::MakePipe().value;
    ASSERT_FALSE(utils::WriteAll(source.write.get(), "abc"));
    auto [teed, tee_err] = utils::TeePipe(source.read.get(), to.get(), 3);
    EXPECT_EQ(teed, 0u);
    EXPECT_TRUE(utils::SpliceRefused(tee_err)) << tee_err.message();
    int left = 0;
    ASSERT_EQ(::ioctl(source.read.get(), FIONREAD, &left), 0);
    EXPECT_EQ(left, 3);
  }
}

// SplicePipe takes every byte once, in order, waits for a writer that is slow, and says 0
// once the writer is gone and the pipe empty.
TEST(WriteAllAndTeePipe, SplicePipeMovesEveryByteOnceUntilTheEnd) {
  utils::Pipe from = utils::MakePipe().value;
  utils::Pipe to = utils::MakePipe().value;
  const std::string data = Bulk(600 << 10, 3);
  std::thread feeder([&data, w = std::move(from.write)] {
    for (size_t at = 0; at < data.size(); at += 100 << 10) {
      std::this_thread::sleep_for(2ms);
      utils::WriteAll(w.get(), std::string_view(data).substr(at, 100 << 10));
    }
  });
  std::string got;
  for (;;) {
    auto [n, err] = utils::SplicePipe(from.read.get(), to.write.get(), 1 << 20);
    ASSERT_FALSE(err) << err.message();
    if (n == 0) break;
    ASSERT_TRUE(Take(to.read.get(), n, got));
  }
  feeder.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
