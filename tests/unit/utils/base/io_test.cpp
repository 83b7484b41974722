// Tests of the writers: the fan-out to copies and the pass-through to a descriptor.
#include "utils/base/io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "support/patterns.h"
#include "support/vmsplice_fault.h"
#include "utils/base/fd.h"

namespace {

// Takes at most `limit` bytes in total, then fails like a full device.
class LimitedWriter final : public utils::Writer {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  utils::Error Write(std::string_view data) override {
    if (got.size() + data.size() > limit_) {
      return utils::Error(utils::ErrorKind::kOther, "no space left");
    }
    got.append(data);
    return {};
  }
  std::string got;

 private:
  size_t limit_;
};

// A copy as the program's capture is one: it lends room in memory of its own that it never
// writes again nor gives back before it is destroyed, so what it has kept may be passed on
// by reference.
class KeepingWriter final : public utils::Writer {
 public:
  static constexpr size_t kRoom = 4 << 20;
  KeepingWriter() {
    void* p = ::mmap(nullptr, kRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~KeepingWriter() override {
    if (base_) ::munmap(base_, kRoom);
  }
  utils::Error Write(std::string_view data) override {
    std::span<char> room = Lend(data.size());
    if (room.size() < data.size()) return utils::Error(utils::ErrorKind::kOther, "full");
    std::memcpy(room.data(), data.data(), data.size());
    return CommitLent(data.size());
  }
  std::span<char> Lend(size_t max) override {
    if (!base_) return {};
    return {base_ + used_, std::min(max, kRoom - used_)};
  }
  utils::Error CommitLent(size_t n) override {
    used_ += n;
    return {};
  }
  std::string str() const { return std::string(base_, used_); }
  size_t size() const { return used_; }

 private:
  char* base_ = nullptr;
  size_t used_ = 0;
};

TEST(FanOutWriter, TheLastWriterDecidesAndTheCopiesKeepWhatItRefused) {
  KeepingWriter copy;
  LimitedWriter other(100);
  LimitedWriter real(3);
  utils::FanOutWriter w({&copy, &other, &real});

  EXPECT_FALSE(w.Write("ab"));
  utils::Error err = w.Write("cd");
  EXPECT_TRUE(err);
  EXPECT_EQ(copy.str(), "abcd");  // the copies hold the chunk the real stream refused
  EXPECT_EQ(other.got, "abcd");
  EXPECT_EQ(real.got, "ab");
}

TEST(FanOutWriter, ACopyThatFailsIsLeftOutAndTheRealStreamGoesOn) {
  LimitedWriter copy(3);
  LimitedWriter real(100);
  utils::FanOutWriter w({&copy, &real});

  EXPECT_FALSE(w.Write("ab"));
  EXPECT_FALSE(w.Write("cd"));  // the copy refuses this one
  EXPECT_FALSE(w.Write("e"));   // the copy would take it, but it holds a beginning only
  EXPECT_EQ(copy.got, "ab");
  EXPECT_EQ(real.got, "abcde");
}

// Lends nothing and throws on every write, as when memory runs out even for an error text.
class ThrowingWriter final : public utils::Writer {
 public:
  utils::Error Write(std::string_view) override { throw std::bad_alloc(); }
};

TEST(FanOutWriter, ACopyThatThrowsIsLeftOutToo) {
  ThrowingWriter copy;
  LimitedWriter real(100);
  utils::FanOutWriter w({&copy, &real});
  EXPECT_TRUE(w.Lend(10).empty());
  EXPECT_FALSE(w.Write("abc"));
  EXPECT_FALSE(w.Write("def"));
  EXPECT_EQ(real.got, "abcdef");
}

TEST(FanOutWriter, OnceTheLendingCopyIsLeftOutTheNextOneLends) {
  LimitedWriter first(0);
  KeepingWriter second;
  LimitedWriter real(100);
  utils::FanOutWriter w({&first, &second, &real});
  EXPECT_TRUE(w.Lend(4).empty());  // the first copy lends nothing
  EXPECT_FALSE(w.Write("ab"));     // and fails: left out
  std::span<char> room = w.Lend(4);
  ASSERT_EQ(room.size(), 4u);
  std::memcpy(room.data(), "cdef", 4);
  EXPECT_FALSE(w.CommitLent(2));
  EXPECT_EQ(second.str(), "abcd");
  EXPECT_EQ(real.got, "abcd");
  EXPECT_EQ(first.got, "");
}

TEST(FanOutWriter, LentBytesReachEveryWriterLikeAWrite) {
  KeepingWriter copy;
  LimitedWriter real(100);
  utils::FanOutWriter w({&copy, &real});
  std::span<char> room = w.Lend(5);
  ASSERT_EQ(room.size(), 5u);
  std::memcpy(room.data(), "hello", 5);
  EXPECT_FALSE(w.CommitLent(3));
  EXPECT_EQ(copy.str(), "hel");
  EXPECT_EQ(real.got, "hel");
}

std::string ReadAvailable(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

using testing_support::Bulk;

// Writes piece to w as the copying task does: into the room w lends, then committed.
void CopyThroughLentRoom(utils::Writer& w, std::string_view piece) {
  while (!piece.empty()) {
    std::span<char> room = w.Lend(piece.size());
    ASSERT_FALSE(room.empty());
    std::memcpy(room.data(), piece.data(), room.size());
    ASSERT_FALSE(w.CommitLent(room.size()));
    piece.remove_prefix(room.size());
  }
}

// Kept bytes reach every kind of stream exactly once: by reference where it is a pipe (also
// one whose file description is non-blocking, and in pieces too small to be worth it), by a
// plain write elsewhere.
TEST(FdWriter, KeptBytesReachEveryKindOfStreamOnce) {
  struct Case {
    const char* what;
    std::function<std::pair<utils::UniqueFd, utils::UniqueFd>()> make;  // written, read back
  };
  const Case cases[] = {
      {"a pipe",
       [] {
         utils::Pipe p = utils::MakePipe().value;
         return std::pair{std::move(p.write), std::move(p.read)};
       }},
      {"a non-blocking pipe",
       [] {
         utils::Pipe p = utils::MakePipe().value;
         ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
         return std::pair{std::move(p.write), std::move(p.read)};
       }},
      {"a regular file",
       [] {
         char path[] = "/tmp/io_test_XXXXXX";
         int fd = ::mkstemp(path);
         ::unlink(path);
         return std::pair{utils::UniqueFd(fd), utils::UniqueFd(::dup(fd))};
       }},
      {"a stream socket",
       [] {
         int s[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
         return std::pair{utils::UniqueFd(s[0]), utils::UniqueFd(s[1])};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [written, back] = c.make();
    // Pieces of several sizes, the large ones more than a pipe holds, so that the writer
    // waits for the reader in the middle of one.
    std::string expected;
    KeepingWriter copy;
    utils::FdWriter real(written.get());
    utils::FanOutWriter w({&copy, &real});
    bool is_file = ::lseek(back.get(), 0, SEEK_SET) == 0;
    std::string got;
    std::thread reader;
    if (!is_file) {
      reader = std::thread([&got, fd = back.get()] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      });
    }
    for (size_t size :
         {size_t{100}, size_t{64} << 10, size_t{1}, size_t{200} << 10, size_t{5000}}) {
      std::string piece = Bulk(size, expected.size());
      expected += piece;
      ASSERT_NO_FATAL_FAILURE(CopyThroughLentRoom(w, piece));
    }
    written.reset();
    if (is_file) {
      ::lseek(back.get(), 0, SEEK_SET);
      got = ReadAvailable(back.get());
    } else {
      reader.join();
    }
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(copy.str() == expected);
  }
}

// What is passed on by reference is the copy's own memory: when that memory is given back, a
// reader that has not yet taken the bytes still gets them as they were.
TEST(FdWriter, BytesPassedOnByReferenceOutliveTheCopy) {
  utils::Pipe p = utils::MakePipe().value;
  const std::string data = Bulk(48 << 10, 7);
  {
    KeepingWriter copy;
    utils::FdWriter real(p.write.get());
    utils::FanOutWriter w({&copy, &real});
    std::span<char> room = w.Lend(data.size());
    ASSERT_EQ(room.size(), data.size());
    std::memcpy(room.data(), data.data(), data.size());
    ASSERT_FALSE(w.CommitLent(data.size()));
  }  // the copy's chunks are unmapped here
  // New memory of the same size may well come from where the copy was.
  KeepingWriter other;
  ASSERT_FALSE(other.Write(std::string(data.size(), 'x')));
  p.write.reset();
  EXPECT_TRUE(ReadAvailable(p.read.get()) == data);
}

// A pass-on by reference that the pipe refuses partway: what it took stays taken, the rest of
// that piece and every later one are written instead, and no byte arrives twice or is lost.
// The refusal turns the reference path off for good: no further attempt is made.
TEST(FdWriter, AHandOverRefusedPartwayIsFinishedByWritingTheRestOnce) {
  for (long taken : {0L, 4096L, 40L << 10}) {
    SCOPED_TRACE(std::to_string(taken) + " bytes taken by reference before the refusal");
    utils::Pipe p = utils::MakePipe().value;
    std::string got;
    std::thread reader([&got, fd = p.read.get()] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    KeepingWriter copy;
    utils::FdWriter real(p.write.get());
    utils::FanOutWriter w({&copy, &real});
    std::string expected;
    namespace fault = testing_support::vmsplice_fault;
    fault::calls = 0;
    fault::budget = taken;
    for (size_t size : {size_t{100} << 10, size_t{100} << 10, size_t{30} << 10}) {
      std::string piece = Bulk(size, expected.size());
      expected += piece;
      ASSERT_NO_FATAL_FAILURE(CopyThroughLentRoom(w, piece));
    }
    int calls = fault::calls;
    fault::budget = -1;
    p.write.reset();
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost or passed on twice";
    EXPECT_TRUE(copy.str() == expected);
    EXPECT_EQ(calls, taken > 0 ? 2 : 1) << "the reference path was tried again after a refusal";
  }
}

// A chunk whose real stream is gone: the pass-on fails like a write, once SIGPIPE is ignored.
TEST(FdWriter, AClosedPipeFailsTheWriteLikeAPlainOne) {
  utils::Pipe p = utils::MakePipe().value;
  p.read.reset();
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  KeepingWriter copy;
  utils::FdWriter real(p.write.get());
  utils::FanOutWriter w({&copy, &real});
  std::span<char> room = w.Lend(32 << 10);
  ASSERT_EQ(room.size(), size_t{32} << 10);
  std::memset(room.data(), 'a', room.size());
  utils::Error err = w.CommitLent(room.size());
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Broken pipe"), std::string::npos) << err.message();
  EXPECT_EQ(copy.size(), size_t{32} << 10);  // the copy keeps what the stream refused
}

TEST(FdWriter, ANonBlockingPipeWaitsForItsReader) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a busy reader at first
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  utils::FdWriter w(p[1]);
  EXPECT_FALSE(w.Write(data));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(got == data);
}

TEST(FdWriter, AFullDeviceIsAFailure) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  utils::FdWriter w(fd);
  EXPECT_TRUE(w.Write("x"));
  EXPECT_FALSE(w.Write(""));
  ::close(fd);
}

}  // namespace
