// Tests of the pass-through: every byte of the command's pipe to the real stream and the copy.
#include "utils/passthrough/passthrough.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/patterns.h"
#include "support/string_writer.h"
#include "support/test_streams.h"
#include "utils/base/fd.h"
#include "utils/passthrough/fd_writer.h"
#include "utils/passthrough/pipe_buffers.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Bulk;

constexpr size_t kKiB = 1024;
// The copies are small, so that their beginnings and ends are what they hold of a stream.
constexpr size_t kSmallRoom = 20000;

using testing_support::ReadToEnd;

// The command's side: a pipe that a thread fills with the given pieces, each written whole
// before the next, and then closes.
class Command {
 public:
  explicit Command(std::vector<std::string> pieces) : pipe_(utils::MakePipe().value) {
    for (const std::string& p : pieces) stream_ += p;
    writer_ = std::thread([pieces = std::move(pieces), w = std::move(pipe_.write)] {
      for (const std::string& p : pieces) {
        if (utils::WriteAll(w.get(), p)) return;
      }
    });
  }
  ~Command() { Rest(); }
  int fd() const { return pipe_.read.get(); }
  // Everything the command wrote.
  const std::string& stream() const { return stream_; }
  // What is left in the pipe once the command is done.
  std::string Rest() {
    std::string rest = ReadToEnd(fd());
    if (writer_.joinable()) writer_.join();
    return rest;
  }

 private:
  utils::Pipe pipe_;
  std::string stream_;
  std::thread writer_;
};

// total bytes of the bulk pattern in pieces of odd sizes, small and larger than a pipe.
std::vector<std::string> Pieces(size_t total) {
  static constexpr size_t kSizes[] = {1, 4096, 70000, 13, 100000, 4095, 333, 65536};
  std::vector<std::string> pieces;
  for (size_t at = 0, i = 0; at < total; ++i) {
    pieces.push_back(Bulk(std::min(kSizes[i % std::size(kSizes)], total - at), at));
    at += pieces.back().size();
  }
  return pieces;
}

using testing_support::MakeFileStream;
using testing_support::MakePipeStream;
using testing_support::MakeSocketStream;
using Stream = testing_support::TestStream;
using Collector = testing_support::StreamCollector;

// Stands between the pass-through and the real stream, to see which way the bytes went; it
// can stand in for a real stream that refuses tee once it has linked budget bytes, or whose
// tee fails.
class Watched final : public utils::Writer {
 public:
  using Result = utils::Result<size_t>;
  explicit Watched(utils::Writer& real) : real_(real) {}
  utils::Error Write(std::string_view data) override {
    ++writes;
    return real_.Write(data);
  }
  Result TeeFrom(int from, size_t max) override {
    ++tees;
    if (refusals > 0) ++tees_after_refusal;
    if (budget == 0 && tee_errno != 0) {
      utils::Error err = utils::Error::FromErrno("tee", tee_errno);
      if (utils::SpliceRefused(err)) ++refusals;
      return {0, err};
    }
    auto result = real_.TeeFrom(from, std::min(max, budget));
    if (utils::SpliceRefused(result.error)) ++refusals;
    budget -= result.value;
    return result;
  }

  size_t budget = std::numeric_limits<size_t>::max();
  int tee_errno = 0;  // the answer once the budget is spent; 0: none
  int writes = 0, tees = 0, refusals = 0, tees_after_refusal = 0;

 private:
  utils::Writer& real_;
};

// What a copy of the given room must hold of stream once settled: all of it, or its first
// room/4 bytes and its last room - room/4.
void ExpectCopyOf(utils::CaptureBuffer& copy, size_t room, std::string_view stream) {
  copy.Settle();
  EXPECT_EQ(copy.total(), stream.size());
  if (stream.size() <= room) {
    EXPECT_TRUE(copy.whole() == stream) << copy.whole().size() << " bytes kept whole";
    return;
  }
  EXPECT_TRUE(copy.head() == stream.substr(0, room / 4)) << copy.head().size() << " bytes";
  EXPECT_TRUE(copy.tail() == stream.substr(stream.size() - (room - room / 4)))
      << copy.tail().size() << " bytes";
  EXPECT_EQ(copy.left_out(), stream.size() - room);
}

class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ = {};
};

// Into a pipe the command's pipe buffers are teed and nothing is written; into a file or a
// socket, tee is refused once and the rest is read and written. Either way every byte
// arrives once, in order, and the copy holds the stream's beginning and end.
TEST(PassThroughDrain, EveryByteReachesTheRealStreamAndTheCopy) {
  struct Case {
    const char* what;
    Stream (*make)();
    bool teed;
  } const cases[] = {
      {"a pipe", MakePipeStream, true},
      {"a regular file", MakeFileStream, false},
      {"a stream socket", MakeSocketStream, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s = c.make();
    Collector collector(s);
    utils::FdWriter fd_writer(s.written.get());
    Watched real(fd_writer);
    utils::CaptureBuffer copy(kSmallRoom);
    utils::PassThrough pass(copy, real);
    Command command(Pieces(1536 * kKiB));
    std::vector<char> scratch(64 * kKiB);
    utils::Error err = pass.Drain(command.fd(), scratch);
    EXPECT_FALSE(err) << err.message();
    std::string got = collector.Finish();
    EXPECT_EQ(got.size(), command.stream().size());
    EXPECT_TRUE(got == command.stream()) << "bytes lost, doubled or out of order";
    ExpectCopyOf(copy, kSmallRoom, command.stream());
    if (c.teed) {
      EXPECT_GT(real.tees, 0);
      EXPECT_EQ(real.writes, 0);
    } else {
      EXPECT_EQ(real.tees, 1) << "tee tried again after it was refused";
      EXPECT_EQ(real.refusals, 1);
      EXPECT_GT(real.writes, 0);
    }
  }
}

// Records of the command's and of another writer of the same pipe, each written in one
// write of at most a page and tagged with its writer, its number and its length.
constexpr size_t kRecordHeader = 11;  // tag, six digits of number, four of length

std::string Record(char tag, size_t number) {
  static constexpr size_t kSizes[] = {4096, 11, 4095, 2048, 100, 4000, 3333, 512, 4096, 1500};
  size_t size = kSizes[(number + (tag == 'o' ? 3 : 0)) % std::size(kSizes)];
  char header[kRecordHeader + 1];
  std::snprintf(header, sizeof header, "%c%06zu%04zu", tag, number, size);
  return std::string(header, kRecordHeader) +
         Bulk(size - kRecordHeader, number * 4099 + (tag == 'o' ? 1 << 20 : 0));
}

// Walks stream record by record; the first record that is not whole, or not the next of its
// writer, is the answer, "" when there is none. counts: the records of each writer.
std::string CheckRecords(std::string_view stream, size_t& commands, size_t& others) {
  commands = others = 0;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < kRecordHeader) return "a stray end at " + std::to_string(at);
    char tag = stream[at];
    if (tag != 'c' && tag != 'o') return "no record at " + std::to_string(at);
    size_t& count = tag == 'c' ? commands : others;
    std::string want = Record(tag, count);
    if (stream.substr(at, want.size()) != want) {
      return std::string("record ") + tag + std::to_string(count) + " at " + std::to_string(at) +
             " is not whole";
    }
    at += want.size();
    ++count;
  }
  return "";
}

// Where the real stream is a pipe that another process writes to as well, each write the
// command made of at most a page reaches that pipe's reader in one piece, as it would have
// without the pass-through between them; and the copy is exactly the command's stream.
TEST(PassThroughDrain, RecordsOfTwoWritersToOnePipeArriveWhole) {
  constexpr size_t kRecords = 1500;
  Stream s = MakePipeStream();
  Collector collector(s);
  std::vector<std::string> records;
  for (size_t i = 0; i < kRecords; ++i) records.push_back(Record('c', i));
  Command command(records);
  std::thread other([fd = s.written.get()] {
    for (size_t i = 0; i < kRecords; ++i) {
      std::string r = Record('o', i);
      if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) return;
    }
  });
  utils::FdWriter fd_writer(s.written.get());
  Watched real(fd_writer);
  utils::CaptureBuffer copy(8 << 20);
  utils::PassThrough pass(copy, real);
  std::vector<char> scratch(64 * kKiB);
  utils::Error err = pass.Drain(command.fd(), scratch);
  other.join();
  EXPECT_FALSE(err) << err.message();
  std::string got = collector.Finish();
  size_t commands = 0, others = 0;
  EXPECT_EQ(CheckRecords(got, commands, others), "");
  EXPECT_EQ(commands, kRecords);
  EXPECT_EQ(others, kRecords);
  copy.Settle();
  EXPECT_EQ(copy.left_out(), 0u);
  EXPECT_TRUE(copy.whole() == command.stream()) << copy.whole().size() << " bytes copied";
  EXPECT_EQ(real.writes, 0);
}

// A real stream that refuses tee, at once or after some bytes went that way (an old kernel, a
// system call filter): the bytes the pipe buffers held are written instead, and so is the
// rest, each once; tee is not tried again.
TEST(PassThroughDrain, WhereTeeIsRefusedTheRestIsWrittenOnce) {
  struct Case {
    size_t budget;   // teed before the refusal
    size_t scratch;  // less than the pipe buffers taken at once, or as much
  } const cases[] = {
      {0, 64 * kKiB},
      {0, 4093},
      {4196, 4093},
      {300 * kKiB, 64 * kKiB},
  };
  for (int refusal : {EINVAL, ENOSYS, EPERM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.budget) + " bytes teed before the refusal, errno " +
                   std::to_string(refusal) + ", " + std::to_string(c.scratch) +
                   " bytes of scratch space");
      Stream s = MakePipeStream();
      Collector collector(s);
      utils::FdWriter fd_writer(s.written.get());
      Watched real(fd_writer);
      real.budget = c.budget;
      real.tee_errno = refusal;
      utils::CaptureBuffer copy(kSmallRoom);
      utils::PassThrough pass(copy, real);
      Command command(Pieces(kKiB * kKiB));
      std::vector<char> scratch(c.scratch);
      utils::Error err = pass.Drain(command.fd(), scratch);
      EXPECT_FALSE(err) << err.message();
      std::string got = collector.Finish();
      EXPECT_EQ(got.size(), command.stream().size());
      EXPECT_TRUE(got == command.stream()) << "bytes lost or passed on twice";
      ExpectCopyOf(copy, kSmallRoom, command.stream());
      EXPECT_EQ(real.refusals, 1);
      EXPECT_EQ(real.tees_after_refusal, 0);
      EXPECT_GT(real.writes, 0);
    }
  }
}

// A real stream that fails, and how.
struct Failing {
  const char* what;
  Stream (*make)();
  size_t read_before_closing;  // by the reader; 0: closed from the start
  int tee_errno;               // a tee that fails so; 0: none
  int want_errno;
  size_t scratch = 64 * kKiB;
};

// The drain stops with the real stream's error, what the reader got is a beginning of what
// the copy holds, and the copy holds every byte taken from the command, those the real
// stream refused included: with what is left in the command's pipe, it is the whole stream.
void ExpectTheCopyKeepsWhatWasTaken(const Failing& c) {
  IgnoreSigpipe ignore;
  Stream s = c.make();
  std::string got;
  std::thread reader([&got, &c, back = std::move(s.back)]() mutable {
    char buf[4096];
    while (got.size() < c.read_before_closing) {
      auto [n, err] = utils::ReadSome(back.get(), buf, sizeof buf);
      if (err || n == 0) break;
      got.append(buf, n);
    }
    back.reset();
  });
  if (c.read_before_closing == 0) reader.join();
  utils::FdWriter fd_writer(s.written.get());
  Watched real(fd_writer);
  if (c.tee_errno != 0) {
    real.budget = 200 * kKiB;
    real.tee_errno = c.tee_errno;
  }
  utils::CaptureBuffer copy(4 << 20);
  utils::PassThrough pass(copy, real);
  Command command(Pieces(kKiB * kKiB));
  std::vector<char> scratch(c.scratch);
  utils::Error err = pass.Drain(command.fd(), scratch);
  s.written.reset();
  if (reader.joinable()) reader.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), c.want_errno) << err.message();
  if (c.tee_errno == 0) {
    EXPECT_GE(got.size(), c.read_before_closing);
  }
  copy.Settle();
  std::string kept(copy.whole());
  EXPECT_EQ(copy.left_out(), 0u);
  EXPECT_TRUE(kept.substr(0, got.size()) == got) << "the reader got what the copy has not";
  EXPECT_GE(kept.size(), got.size());
  std::string rest = command.Rest();
  EXPECT_EQ(kept.size() + rest.size(), command.stream().size());
  EXPECT_TRUE(kept + rest == command.stream()) << "bytes taken from the command and not kept";
}

TEST(PassThroughDrain, ARealStreamThatFailsStopsItAndTheCopyKeepsWhatWasTaken) {
  const Failing cases[] = {
      {"a pipe without a reader", MakePipeStream, 0, 0, EPIPE},
      {"a pipe without a reader, through little scratch space", MakePipeStream, 0, 0, EPIPE, 4093},
      {"a pipe whose reader goes away", MakePipeStream, 100 * kKiB, 0, EPIPE},
      {"a pipe whose tee fails", MakePipeStream, std::numeric_limits<size_t>::max(), EIO, EIO},
      {"a socket without a reader", MakeSocketStream, 0, 0, EPIPE},
      {"a socket whose reader goes away", MakeSocketStream, 100 * kKiB, 0, EPIPE},
  };
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectTheCopyKeepsWhatWasTaken(c);
  }
}

// Where tee is refused, the pipe buffers already taken from the command are written out
// through the scratch space; when that space is smaller than they are (a system with 64 KiB
// pages, where the private pipe holds up to 1 MiB) and a write fails, the rest of them still
// goes into the copy (it was dropped once).
TEST(PassThroughDrain, AWriteThatFailsAfterARefusedTeeKeepsTheRestOfTheBuffers) {
  ExpectTheCopyKeepsWhatWasTaken({"a socket without a reader, through little scratch space",
                                  MakeSocketStream, 0, 0, EPIPE, 4093});
}

// A copy that cannot have its memory is left out; the real stream gets every byte all the same,
// whichever way they go.
TEST(PassThrough, ACopyWithoutMemoryIsLeftOutAndTheRealStreamGetsEverything) {
  struct Case {
    const char* what;
    Stream (*make)();
  } const cases[] = {
      {"a pipe", MakePipeStream},
      {"a regular file", MakeFileStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s = c.make();
    Collector collector(s);
    utils::FdWriter real(s.written.get());
    utils::CaptureBuffer copy(std::numeric_limits<size_t>::max() / 2);
    utils::PassThrough pass(copy, real);
    Command command(Pieces(600 * kKiB));
    std::vector<char> scratch(64 * kKiB);
    utils::Error err = pass.Drain(command.fd(), scratch);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(pass.Write("and a last piece"));
    std::string got = collector.Finish();
    EXPECT_TRUE(got == command.stream() + "and a last piece") << got.size() << " bytes";
    EXPECT_EQ(copy.total(), 0u);
    EXPECT_EQ(copy.head(), "");
    EXPECT_EQ(copy.tail(), "");
  }
}

// Written pieces go to the copy first: one the real stream refuses is kept all the same, and
// the real stream's answer is the result.
TEST(PassThrough, WriteKeepsInTheCopyWhatTheRealStreamRefused) {
  testing_support::StringWriter real;
  real.FailAfter(3);
  utils::CaptureBuffer copy(100);
  utils::PassThrough pass(copy, real);
  EXPECT_FALSE(pass.Write("ab"));
  EXPECT_TRUE(pass.Write("cd"));
  EXPECT_FALSE(pass.Write("e"));
  EXPECT_EQ(real.got, "abe");
  EXPECT_EQ(copy.whole(), "abcde");
}

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A real stream that a parent made non-blocking, whose reader stops for a while: the pipe
// buffers are still teed whole, everything arrives, and the wait is spent asleep.
TEST(PassThroughDrain, ANonBlockingPipeWithAStoppedReaderIsWaitedOnAsleep) {
  constexpr auto kStopped = 500ms;
  Stream s = MakePipeStream();
  ::fcntl(s.written.get(), F_SETFL, ::fcntl(s.written.get(), F_GETFL) | O_NONBLOCK);
  std::string got;
  std::thread reader([&got, fd = s.back.get(), kStopped] {
    char buf[65536];
    bool stopped = false;
    for (;;) {
      auto [n, err] = utils::ReadSome(fd, buf, sizeof buf);
      if (err || n == 0) return;
      got.append(buf, n);
      if (!stopped && got.size() >= 64 * kKiB) {
        stopped = true;
        std::this_thread::sleep_for(kStopped);
      }
    }
  });
  utils::FdWriter fd_writer(s.written.get());
  Watched real(fd_writer);
  utils::CaptureBuffer copy(kSmallRoom);
  utils::PassThrough pass(copy, real);
  Command command(Pieces(2 << 20));
  std::vector<char> scratch(64 * kKiB);
  auto start = std::chrono::steady_clock::now();
  double before = ThreadCpuSeconds();
  utils::Error err = pass.Drain(command.fd(), scratch);
  double spent = ThreadCpuSeconds() - before;
  auto waited = std::chrono::steady_clock::now() - start;
  s.written.reset();
  reader.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(got == command.stream()) << got.size() << " bytes";
  ExpectCopyOf(copy, kSmallRoom, command.stream());
  EXPECT_EQ(real.writes, 0);
  EXPECT_GE(waited, kStopped * 9 / 10) << "the drain did not wait for the reader";
  EXPECT_LT(spent, 0.1) << "seconds of processor time spent waiting";
}

}  // namespace
