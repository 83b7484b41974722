#include "utils/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "utils/capture.h"
#include "utils/fd.h"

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

TEST(FanOutWriter, TheLastWriterDecidesAndTheCopiesKeepWhatItRefused) {
  utils::CaptureBuffer copy;
  LimitedWriter other(100);
  LimitedWriter real(3);
  utils::FanOutWriter w({&copy, &other, &real});

  EXPECT_FALSE(w.Write("ab"));
  utils::Error err = w.Write("cd");
  EXPECT_TRUE(err);
  EXPECT_EQ(copy.str(), "abcd");  // the copies hold the chunk the real stream refused
  EXPECT_EQ(other.got, "abcd");
  EXPECT_EQ(real.got, "ab");
  EXPECT_TRUE(w.copies_complete());
}

TEST(FanOutWriter, ACopyThatFailsIsLeftOutAndTheRealStreamGoesOn) {
  LimitedWriter copy(3);
  LimitedWriter real(100);
  utils::FanOutWriter w({&copy, &real});

  EXPECT_FALSE(w.Write("ab"));
  EXPECT_FALSE(w.Write("cd"));  // the copy refuses this one
  EXPECT_FALSE(w.copies_complete());
  EXPECT_FALSE(w.Write("e"));  // the copy would take it, but it holds a beginning only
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
  EXPECT_FALSE(w.copies_complete());
  EXPECT_EQ(real.got, "abcdef");
}

TEST(FanOutWriter, OnceTheLendingCopyIsLeftOutTheNextOneLends) {
  LimitedWriter first(0);
  utils::CaptureBuffer second;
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
  utils::CaptureBuffer copy;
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

// What the copying task does with a source pipe: pass on what the real stream takes by
// reference, then read exactly that much for the copies (or everything, where it takes none).
void CopyOnce(int from, utils::Writer& w) {
  std::optional<size_t> passed = w.PassOn(from, 1024);
  std::span<char> room = w.Lend(passed ? *passed : 1024);
  ASSERT_FALSE(room.empty());
  auto [n, err] = utils::ReadSome(from, room.data(), room.size());
  ASSERT_FALSE(err);
  if (passed) {
    ASSERT_EQ(n, *passed);
  }
  EXPECT_FALSE(w.CommitLent(n));
}

TEST(FdWriter, APipeIsPassedOnOnceByReferenceAndTheCopyStillGetsEveryByte) {
  utils::Pipe in = utils::MakePipe().value;
  utils::Pipe out = utils::MakePipe().value;
  ASSERT_EQ(::write(in.write.get(), "hello, world", 12), 12);
  utils::CaptureBuffer copy;
  utils::FdWriter real(out.write.get());
  utils::FanOutWriter w({&copy, &real});
  ASSERT_EQ(w.PassOn(in.read.get(), 1024), std::optional<size_t>(12));
  in.write.reset();
  std::span<char> room = w.Lend(12);
  ASSERT_EQ(room.size(), 12u);
  ASSERT_EQ(::read(in.read.get(), room.data(), 12), 12);
  EXPECT_FALSE(w.CommitLent(12));
  EXPECT_EQ(w.PassOn(in.read.get(), 1024), std::optional<size_t>(0));  // the end of input
  out.write.reset();
  EXPECT_EQ(ReadAvailable(out.read.get()), "hello, world");
  EXPECT_EQ(copy.str(), "hello, world");
}

// Where the real stream is not a pipe, or is a pipe that refuses to wait, the bytes take the
// usual path, once.
TEST(FdWriter, WhereTheStreamCannotBePassedOnByReferenceItIsWritten) {
  struct Case {
    const char* what;
    std::function<std::pair<utils::UniqueFd, utils::UniqueFd>()> make;  // written, read back
  };
  const Case cases[] = {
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
      {"a pipe whose reader has set O_NONBLOCK",
       [] {
         utils::Pipe p = utils::MakePipe().value;
         ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
         ::fcntl(p.read.get(), F_SETFL, O_NONBLOCK);
         return std::pair{std::move(p.write), std::move(p.read)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [written, back] = c.make();
    utils::Pipe in = utils::MakePipe().value;
    utils::CaptureBuffer copy;
    utils::FdWriter real(written.get());
    utils::FanOutWriter w({&copy, &real});
    // Nothing has arrived yet: a pipe that may not wait refuses rather than waits.
    EXPECT_EQ(w.PassOn(in.read.get(), 1024), std::nullopt);
    ASSERT_EQ(::write(in.write.get(), "first ", 6), 6);
    CopyOnce(in.read.get(), w);
    ASSERT_EQ(::write(in.write.get(), "second", 6), 6);
    CopyOnce(in.read.get(), w);
    EXPECT_EQ(copy.str(), "first second");
    if (::lseek(back.get(), 0, SEEK_SET) != 0) {
      written.reset();  // not a file: the reader sees the end once the writer has gone
    }
    std::string got = ReadAvailable(back.get());
    EXPECT_EQ(got, "first second");
  }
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
