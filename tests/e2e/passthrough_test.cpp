// The pass-through, proven against the command run bare: each case runs the same command on
// the same plumbing twice, once as it is and once under the supervisor, and compares what a
// user observes: the bytes each reader receives, in order within each stream, each write of
// the command's that a reader gets in one piece, the status the caller sees, and, under the
// supervisor, that the report's copy is exactly what was passed on.
//
// The command writes the streams of support/record_streams.h (standard output and error in
// alphabets of their own, so any mixing can be taken apart again, each write a record that
// shows whether it arrived whole), then exits with 3, so that every run under the supervisor
// also sends its report.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/left_out.h"
#include "support/record_streams.h"

namespace {

using e2e::ReportingSandbox;
using e2e::Sandbox;
using json = nlohmann::json;
using testing_support::Received;
using testing_support::Stream;
using testing_support::Written;

constexpr int kCommandCode = 3;

// Where one of the command's streams goes.
enum class Dest {
  kPipe,          // a pipe of its own, read by the test
  kSameAsOut,     // standard output's descriptor (2>&1)
  kFile,          // a regular file of its own
  kAppendShared,  // one O_APPEND file for both streams
  kSocket,        // one stream socket for both (as journald takes a service's output)
  kPty,           // one terminal for both
  kNull,          // /dev/null
};

// How the test reads a pipe, socket or terminal.
struct Reader {
  size_t read_size = 65536;
  int pause_ms = 0;        // a reader that stops for a while after its first read
  int delay_us = 0;        // a reader that waits this long before every read
  size_t close_after = 0;  // a reader that closes early, after this many bytes (0: never)
};

// What the comparison may hold the two runs to.
enum class Check {
  kExact,      // every reader receives exactly the same bytes of each stream
  kClosed,     // a reader closes early: the command is ended by SIGPIPE in both runs
  kTwoReaders  // the command's pipe has a second reader: each record reaches one reader
};

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kLines = 40000 * 159;  // 40,000 lines of 159 bytes

struct Case {
  const char* name;
  Dest out, err;
  const char* shape;  // child_helper's "streams" shapes
  uint64_t out_bytes, err_bytes;
  Reader reader = {};
  Check check = Check::kExact;
  bool other_writer = false;    // another process writes to standard output's pipe or file too
  uint64_t other_bytes = kMiB;  // what it writes
  bool nonblocking = false;     // the pipes' write ends are O_NONBLOCK (shared with the command)
  int out_pipe_size = 0;        // F_SETPIPE_SZ of the pipes the test reads, 0 for the default
  int err_pipe_size = 0;
  int command_pipe_size = 0;  // the command shrinks the pipe it writes its output to
  int repeats = 3;
};

// Cases where a race decides (a shared pipe's room, a second reader) run more often: the
// faults they are here for showed within ten runs.
// clang-format off
const Case kCases[] = {
    {.name = "SeparatePipes", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "mixed", .out_bytes = kMiB, .err_bytes = kMiB},
    {.name = "BothStreamsIntoOneSlowPipe", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "large", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB,
     .reader = {.read_size = 512}, .repeats = 10},
    {.name = "BothStreamsIntoOnePipe1ByteWrites", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "bytes", .out_bytes = 16 << 10, .err_bytes = 16 << 10},
    {.name = "BothStreamsIntoOnePipeInterleaved", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "mixed", .out_bytes = kMiB, .err_bytes = kMiB,
     .reader = {.read_size = 4096}, .repeats = 10},
    {.name = "BothStreamsIntoOnePipeAfterAPause", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "pause", .out_bytes = kMiB, .err_bytes = kMiB},
    {.name = "APipeWithAnotherWriter", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "large", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB,
     .reader = {.read_size = 512}, .other_writer = true, .repeats = 10},
    {.name = "ASlowReader", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "large", .out_bytes = 2 * kMiB, .err_bytes = kMiB,
     .reader = {.read_size = 512}},
    {.name = "AReaderThatStopsForAWhile", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "mixed", .out_bytes = 2 * kMiB, .err_bytes = kMiB,
     .reader = {.pause_ms = 300}},
    {.name = "AReaderThatClosesEarly", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "large", .out_bytes = 8 * kMiB, .err_bytes = 64 << 10,
     .reader = {.close_after = 1}, .check = Check::kClosed},
    {.name = "ARegularFile", .out = Dest::kFile, .err = Dest::kPipe,
     .shape = "mixed", .out_bytes = kMiB, .err_bytes = kMiB},
    {.name = "AnAppendFileForBothStreams", .out = Dest::kAppendShared, .err = Dest::kAppendShared,
     .shape = "mixed", .out_bytes = kMiB, .err_bytes = kMiB},
    {.name = "AStreamSocket", .out = Dest::kSocket, .err = Dest::kSocket,
     .shape = "mixed", .out_bytes = kMiB, .err_bytes = kMiB,
     .reader = {.read_size = 4096}},
    {.name = "ATerminal", .out = Dest::kPty, .err = Dest::kPty,
     .shape = "mixed", .out_bytes = 256 << 10, .err_bytes = 256 << 10},
    {.name = "DevNull", .out = Dest::kNull, .err = Dest::kNull,
     .shape = "mixed", .out_bytes = kMiB, .err_bytes = kMiB},
    {.name = "ANonBlockingPipe", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "mixed", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB,
     .reader = {.read_size = 512}, .nonblocking = true},
    {.name = "A4KiBPipeForStandardOutput", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "large", .out_bytes = kMiB, .err_bytes = kMiB, .out_pipe_size = 4096},
    {.name = "A4KiBPipeForStandardError", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "large", .out_bytes = kMiB, .err_bytes = kMiB, .err_pipe_size = 4096},
    {.name = "TheCommandsOwnPipeAt4KiB", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "mixed", .out_bytes = kMiB, .err_bytes = kMiB, .command_pipe_size = 4096},
    {.name = "ASecondReaderOfTheCommandsPipe", .out = Dest::kPipe, .err = Dest::kPipe,
     .shape = "records", .out_bytes = 2 * kMiB, .err_bytes = 64 << 10,
     .reader = {.read_size = 4096}, .check = Check::kTwoReaders, .repeats = 10},

    // Writes of 1 byte to 4 KiB, each of which arrives whole bare, into whatever may carry
    // other bytes between them.
    {.name = "RecordsIntoOnePipe", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "varied", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB, .repeats = 10},
    {.name = "RecordsIntoAPipeWithAnotherWriter", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "varied", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB,
     .other_writer = true, .repeats = 10},
    {.name = "RecordsIntoOneStreamSocket", .out = Dest::kSocket, .err = Dest::kSocket,
     .shape = "varied", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB, .repeats = 10},
    {.name = "RecordsIntoAnAppendFileWithAnotherWriter", .out = Dest::kAppendShared,
     .err = Dest::kAppendShared, .shape = "varied", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB,
     .other_writer = true, .repeats = 10},
    {.name = "RecordsIntoOne4KiBPipe", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "varied", .out_bytes = kMiB, .err_bytes = kMiB, .out_pipe_size = 4096,
     .repeats = 10},
    {.name = "RecordsThroughTheCommandsOwnPipeAt4KiB", .out = Dest::kPipe,
     .err = Dest::kSameAsOut, .shape = "varied", .out_bytes = kMiB, .err_bytes = kMiB,
     .command_pipe_size = 4096, .repeats = 10},
    // Odd-sized records past the copy's every edge (its beginning's end, the ring's wraps) to
    // a reader that takes odd-sized pieces slowly: what the supervisor hands on must still be
    // what the command wrote when the reader takes it, whatever the copy does meanwhile.
    {.name = "RecordsToASlowReader", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "varied", .out_bytes = 3 * kMiB + 1, .err_bytes = 3 * kMiB - 1,
     .reader = {.read_size = 509, .delay_us = 50}, .repeats = 2},
    {.name = "RecordsToAReaderThatStopsForAWhile", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "varied", .out_bytes = 2 * kMiB, .err_bytes = 2 * kMiB,
     .reader = {.pause_ms = 300}},

    // Lines from both streams at once, as a service logs, where lines were seen cut.
    {.name = "LinesFromBothStreamsIntoOnePipe", .out = Dest::kPipe, .err = Dest::kSameAsOut,
     .shape = "lines", .out_bytes = kLines, .err_bytes = kLines, .repeats = 20},
    {.name = "LinesFromBothStreamsIntoOneStreamSocket", .out = Dest::kSocket,
     .err = Dest::kSocket, .shape = "lines", .out_bytes = kLines, .err_bytes = kLines,
     .repeats = 20},
    {.name = "LinesFromBothStreamsIntoAPipeWithAnotherWriter", .out = Dest::kPipe,
     .err = Dest::kSameAsOut, .shape = "lines", .out_bytes = kLines, .err_bytes = kLines,
     .other_writer = true, .repeats = 20},
};
// clang-format on

// gtest names a failing case by its parameter: the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

int ShellStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The descriptors of one run, and the threads that read and write them from the test's side.
class Plumbing {
 public:
  // other: what another writer writes, if the case has one.
  Plumbing(const Case& c, const std::string& dir, const Written& other)
      : c_(c), dir_(dir), other_writes_(other) {
    out_ = Make(c.out, c.out_pipe_size, "stdout");
    // The kinds that stand for one descriptor of both streams.
    bool shared = c.err == c.out &&
                  (c.err == Dest::kAppendShared || c.err == Dest::kSocket || c.err == Dest::kPty);
    err_ = c.err == Dest::kSameAsOut || shared ? out_ : Make(c.err, c.err_pipe_size, "stderr");
    if (c.other_writer) {
      // Another program that logs to the same file opens it itself.
      other_fd_ = c.out == Dest::kAppendShared
                      ? ::open(files_.front().second.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                      : ::fcntl(out_, F_DUPFD_CLOEXEC, 3);
      EXPECT_GE(other_fd_, 0) << std::strerror(errno);
      other_ = std::thread([this] { WriteOther(); });
    }
  }
  ~Plumbing() {
    for (int fd : owned_) {
      std::lock_guard lock(mu_);
      if (!closed_.count(fd)) ::close(fd);
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    if (other_.joinable()) other_.join();
  }

  Sandbox::Stdio stdio() const { return {out_, err_}; }

  // Once the process has started: the test's own copies of the write ends go, so that each
  // reader sees the end of input with the command.
  void Started() {
    for (int fd : write_ends_) {
      ::close(fd);
      owned_.erase(std::find(owned_.begin(), owned_.end(), fd));
    }
    write_ends_.clear();
  }

  // Once the process has ended: what each reader received, by name.
  std::map<std::string, std::string> Finish() {
    if (other_.joinable()) other_.join();
    stop_ = true;
    for (auto& t : readers_) t.join();
    readers_.clear();
    for (const auto& [name, path] : files_) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      got_[name] = s.str();
    }
    return got_;
  }

 private:
  int Own(int fd) {
    EXPECT_GE(fd, 0) << std::strerror(errno);
    owned_.push_back(fd);
    return fd;
  }

  int Make(Dest d, int pipe_size, const std::string& name) {
    switch (d) {
      case Dest::kPipe: {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        Own(p[0]);
        Own(p[1]);
        if (pipe_size) {
          EXPECT_GE(::fcntl(p[1], F_SETPIPE_SZ, pipe_size), 0);
        }
        if (c_.nonblocking) ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
        write_ends_.push_back(p[1]);
        Read(name + " pipe", p[0], false);
        return p[1];
      }
      case Dest::kSocket: {
        int s[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        Own(s[0]);
        Own(s[1]);
        write_ends_.push_back(s[1]);
        Read("socket", s[0], false);
        return s[1];
      }
      case Dest::kPty: {
        int master = -1, slave = -1;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(Own(master), F_SETFD, FD_CLOEXEC);
        ::fcntl(Own(slave), F_SETFD, FD_CLOEXEC);
        // The test keeps the terminal open until the end, so the reader never meets the
        // error a terminal gives once its last user has gone, and stops once it is quiet.
        Read("terminal", master, true);
        return slave;
      }
      case Dest::kFile:
      case Dest::kAppendShared: {
        std::string path = dir_ + "/" + name + ".out";
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        if (d == Dest::kAppendShared) flags |= O_APPEND;
        files_.push_back({name + " file", path});
        return Own(::open(path.c_str(), flags, 0644));
      }
      case Dest::kNull:
        return Own(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      case Dest::kSameAsOut:
        break;
    }
    return -1;
  }

  void Read(const std::string& name, int fd, bool until_stopped) {
    {
      // Readers started before this one may be filling in what they got already.
      std::lock_guard lock(mu_);
      got_[name];
    }
    readers_.emplace_back([this, name, fd, until_stopped] {
      std::string got;
      std::vector<char> buf(c_.reader.read_size);
      bool paused = false;
      for (;;) {
        if (until_stopped) {
          pollfd p = {fd, POLLIN, 0};
          if (::poll(&p, 1, 100) == 0) {
            if (stop_) break;
            continue;
          }
        }
        size_t want = buf.size();
        if (c_.reader.close_after) want = std::min(want, c_.reader.close_after - got.size());
        ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
        if (c_.reader.close_after && got.size() >= c_.reader.close_after) {
          std::lock_guard lock(mu_);
          ::close(fd);
          closed_.insert(fd);
          break;
        }
        if (c_.reader.delay_us)
          std::this_thread::sleep_for(std::chrono::microseconds(c_.reader.delay_us));
        if (c_.reader.pause_ms && !paused) {
          paused = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(c_.reader.pause_ms));
        }
      }
      std::lock_guard lock(mu_);
      got_[name] = std::move(got);
    });
  }

  // Another writer of the same pipe or file, in records a pipe takes at once.
  void WriteOther() {
    for (size_t k = 0; k < other_writes_.ends.size(); ++k) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::string_view record = other_writes_.record(k);
      ssize_t w;
      do {
        w = ::write(other_fd_, record.data(), record.size());
      } while (w < 0 && errno == EINTR);
      if (w < 0) break;
    }
    ::close(other_fd_);
  }

  const Case& c_;
  std::string dir_;
  const Written& other_writes_;
  int out_ = -1, err_ = -1;
  std::vector<int> owned_, write_ends_;
  std::vector<std::thread> readers_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::thread other_;
  int other_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> closed_;  // closed by a reader that stops early
  std::map<std::string, std::string> got_;
};

struct Observed {
  int status = 0;  // as a shell shows it
  std::map<std::string, std::string> readers;
  std::string second_reader;  // what a second reader of the command's pipe took
};

std::vector<std::string> CommandArgs(const Case& c, const std::string& second_reader_file) {
  std::vector<std::string> args = {CHILD_HELPER};
  if (c.command_pipe_size)
    args.insert(args.end(), {"pipesize", std::to_string(c.command_pipe_size)});
  if (!second_reader_file.empty()) args.insert(args.end(), {"second-reader", second_reader_file});
  args.insert(args.end(), {"streams", c.shape, std::to_string(c.out_bytes),
                           std::to_string(c.err_bytes), "exit", std::to_string(kCommandCode)});
  return args;
}

Observed RunOnce(Sandbox& box, const Case& c, const Written& other, bool supervised, int run) {
  std::string dir = box.dir() + "/run" + std::to_string(run) + (supervised ? "s" : "b");
  std::filesystem::create_directories(dir);
  std::string second = c.check == Check::kTwoReaders ? dir + "/second" : "";
  Plumbing plumbing(c, dir, other);
  std::vector<std::string> args = CommandArgs(c, second);
  std::unique_ptr<e2e::Process> p =
      supervised ? box.StartOn(plumbing.stdio(), args) : box.StartProgramOn(plumbing.stdio(), args);
  plumbing.Started();
  Observed o;
  o.status = ShellStatus(p->Wait().status);
  o.readers = plumbing.Finish();
  if (!second.empty()) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(second); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(second, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    o.second_reader = s.str();
  }
  return o;
}

// The two streams of the report's message, as the report gives them.
std::pair<std::string, std::string> ReportedStreams(const e2e::Collector::Request& r) {
  std::string message = json::parse(r.body)["message"];
  const std::string head =
      " returned non-zero code " + std::to_string(kCommandCode) + ", \n\t\tStdout: ";
  const std::string middle = ",\n\t\tStderr: ";
  size_t a = message.find(head);
  if (a == std::string::npos) return {"<no message>", message.substr(0, 200)};
  a += head.size();
  size_t b = message.find(middle, a);
  if (b == std::string::npos || message.back() != '\n') return {"<no stderr>", ""};
  return {message.substr(a, b - a),
          message.substr(b + middle.size(), message.size() - 1 - b - middle.size())};
}

const char* StreamName(int s) {
  return s == 0   ? "standard output"
         : s == 1 ? "standard error"
         : s == 2 ? "the other writer"
                  : "no stream";
}

// The records of stream s that r did not get in one piece, for a failure message.
std::string Cuts(const Received& r, Stream s) {
  const int i = static_cast<int>(s);
  std::ostringstream d;
  d << r.cut[i] << " of the " << r.records[i] << " records of " << StreamName(i)
    << " (of at most 4096 bytes, to their last byte) cut";
  if (const std::optional<testing_support::Cut>& f = r.first_cut[i]) {
    d << "; the first, record " << f->record << " of " << f->size << " bytes, broken at byte "
      << f->at << " of what the reader got, after a byte of " << StreamName(f->inside);
  }
  return d.str();
}

std::string Describe(const std::string& got, Stream s, const std::string& expected) {
  std::ostringstream d;
  d << got.size() << " bytes of stream " << static_cast<int>(s) << ", expected " << expected.size();
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  if (got != expected) d << ", first difference at " << i;
  return d.str();
}

class PassThrough : public testing::TestWithParam<Case> {};

// Instrumented builds run every process of a case several times slower (the supervisor, the
// test's readers, its collector): the same plumbing in a quarter of the bytes, twice. The races
// are met by the builds that ship. SUPERVISOR_E2E_FULL=1 runs them whole there too, for a
// check by hand.
Case ForThisBuild(Case c) {
  const char* full = std::getenv("SUPERVISOR_E2E_FULL");
  if (!e2e::kSanitized || (full != nullptr && std::string_view(full) == "1")) return c;
  auto quarter = [](uint64_t n) { return std::max<uint64_t>(n / 4, 1); };
  c.out_bytes = quarter(c.out_bytes);
  c.err_bytes = quarter(c.err_bytes);
  c.other_bytes = quarter(c.other_bytes);
  c.repeats = std::min(c.repeats, 2);
  return c;
}

TEST_P(PassThrough, IsWhatTheCommandBareWouldGive) {
  E2E_REQUIRE_SANDBOX();
  const Case c = ForThisBuild(GetParam());
  ReportingSandbox box;
  e2e::Collector& collector = box.collector;
  // What each writes, by Stream: the command in its shape, another writer in pieces of 512
  // bytes if there is one.
  const std::array<Written, 3> written = {
      testing_support::WriteStream(Stream::kOut, c.shape, c.out_bytes).value(),
      testing_support::WriteStream(Stream::kErr, c.shape, c.err_bytes).value(),
      testing_support::WriteStream(Stream::kOther, "pieces", c.other_writer ? c.other_bytes : 0)
          .value()};
  const std::string& out = written[0].bytes;
  const std::string& err = written[1].bytes;
  const std::string& other = written[2].bytes;
  const Stream streams[] = {Stream::kOut, Stream::kErr, Stream::kOther};
  for (int run = 0; run < c.repeats; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    size_t reports = collector.requests().size();
    Observed bare = RunOnce(box, c, written[2], false, run);
    Observed sup = RunOnce(box, c, written[2], true, run);
    EXPECT_EQ(sup.status, bare.status);
    ASSERT_EQ(sup.readers.size(), bare.readers.size());

    // What the supervisor passed on of each of the command's streams, taken from every
    // reader but a second reader of the command's own pipe.
    std::map<Stream, std::string> passed;
    for (const auto& [name, got] : sup.readers) {
      SCOPED_TRACE(name);
      const Received bare_streams = testing_support::Receive(bare.readers[name], written);
      const Received sup_streams = testing_support::Receive(got, written);
      for (Stream s : streams) {
        const std::string& a = bare_streams[s];
        const std::string& b = sup_streams[s];
        passed[s] += b;
        switch (c.check) {
          case Check::kExact:
            EXPECT_TRUE(a == b) << "bare: " << a.size()
                                << " bytes, supervised: " << Describe(b, s, a);
            break;
          case Check::kClosed:
            // How much arrives before the command meets the closed pipe is timing; what
            // arrives is each stream's beginning, in order.
            EXPECT_TRUE(b == (s == Stream::kOut ? out : err).substr(0, b.size()) ||
                        s == Stream::kOther)
                << Describe(b, s, "");
            break;
          case Check::kTwoReaders:
            break;
        }
      }
      EXPECT_EQ(sup_streams.foreign, 0u) << "bytes no stream wrote";

      // Each write of at most PIPE_BUF bytes arrives in one piece, bare and supervised alike:
      // a pipe, a stream socket, an O_APPEND file and a terminal each take such a write whole,
      // so bare no reader ever sees one cut, and a reader that takes lines or messages apart
      // relies on it. Larger writes need not arrive whole: bare, a pipe splits them too, among
      // other writers' bytes as its room decides, so there is no whole to keep, and counting
      // their cuts against the bare run's would be counting timing.
      // A second reader of the command's pipe shares standard output out in reads that cut
      // writes bare too: held below to what the bare run keeps.
      if (c.check == Check::kTwoReaders && name == "stdout pipe") continue;
      for (const Received* r : {&bare_streams, &sup_streams}) {
        for (Stream s : streams) {
          EXPECT_TRUE(r->cut[static_cast<int>(s)] == 0)
              << (r == &bare_streams ? "bare: " : "supervised: ") << Cuts(*r, s);
        }
      }
    }

    switch (c.check) {
      case Check::kExact:
        // The bare run is the reference, and the reference is whole.
        if (c.out != Dest::kNull) {
          EXPECT_TRUE(passed[Stream::kOut] == out)
              << Describe(passed[Stream::kOut], Stream::kOut, out);
        }
        if (c.err != Dest::kNull) {
          EXPECT_TRUE(passed[Stream::kErr] == err)
              << Describe(passed[Stream::kErr], Stream::kErr, err);
        }
        if (c.other_writer) {
          EXPECT_TRUE(passed[Stream::kOther] == other);
        }
        EXPECT_EQ(sup.status, kCommandCode);
        passed[Stream::kOut] = out;  // /dev/null keeps nothing to compare with
        passed[Stream::kErr] = err;
        break;
      case Check::kClosed:
        EXPECT_EQ(sup.status, 128 + SIGPIPE);
        break;
      case Check::kTwoReaders: {
        // Standard output reaches the two readers in pieces that make it up between them, each
        // reader's in order, and each piece begins and ends a whole number of 8 bytes into it:
        // the command's writes and both readers' reads are all whole numbers of 8 bytes, so
        // bare the pipe cuts it nowhere else.
        for (const Observed* o : {&bare, &sup}) {
          SCOPED_TRACE(o == &bare ? "bare" : "supervised");
          const std::string& main = o->readers.at("stdout pipe");
          EXPECT_TRUE(testing_support::SharedInUnits(written[0], main, o->second_reader, 8))
              << main.size() << " and " << o->second_reader.size() << " bytes of " << out.size()
              << ", not made of its pieces of whole 8 bytes";
        }
        break;
      }
    }

    // The report's copy is exactly what was passed on, within a body of 1 MiB: a stream that
    // does not fit is given as its beginning and its end, with the count left out between.
    auto requests = collector.requests();
    if (c.check == Check::kClosed) {
      EXPECT_EQ(requests.size(), reports) << "a supervisor ended by SIGPIPE reports nothing";
      continue;
    }
    ASSERT_EQ(requests.size(), reports + 1);
    EXPECT_LE(requests.back().body.size(), kMiB) << "the report's body";
    auto [report_out, report_err] = ReportedStreams(requests.back());
    EXPECT_EQ(testing_support::LeftOutMismatch(report_out, passed[Stream::kOut]), "")
        << "the report's standard output";
    EXPECT_EQ(testing_support::LeftOutMismatch(report_err, passed[Stream::kErr]), "")
        << "the report's standard error";
    if (testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Plumbing, PassThrough, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
