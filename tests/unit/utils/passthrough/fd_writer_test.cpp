// Tests of the real stream's writer: every kind of stream, tee, and two writers that share a
// stream.
#include "utils/passthrough/fd_writer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/patterns.h"
#include "support/string_writer.h"
#include "support/test_streams.h"
#include "utils/base/fd.h"
#include "utils/passthrough/pipe_buffers.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Bulk;

using testing_support::MakeFileStream;
using testing_support::MakeNonBlockingPipeStream;
using testing_support::MakePipeStream;
using testing_support::MakeSocketStream;
using testing_support::ReadToEnd;
using Stream = testing_support::TestStream;
using Collector = testing_support::StreamCollector;

int Pending(int fd) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return n;
}

const struct StreamKind {
  const char* what;
  Stream (*make)();
} kStreams[] = {
    {"a pipe", MakePipeStream},
    {"a non-blocking pipe", MakeNonBlockingPipeStream},
    {"a regular file", MakeFileStream},
    {"a stream socket", MakeSocketStream},
};

// Pieces of several sizes, the large ones more than a pipe or a socket holds, so that the
// writer waits for a reader that starts late in the middle of one, non-blocking or not.
TEST(FdWriter, EveryKindOfStreamReceivesExactlyWhatWasWritten) {
  for (const StreamKind& k : kStreams) {
    SCOPED_TRACE(k.what);
    Stream s = k.make();
    Collector collector(s, 50ms);
    utils::FdWriter w(s.written.get());
    std::string expected;
    for (size_t size :
         {size_t{100}, size_t{64} << 10, size_t{1}, size_t{700} << 10, size_t{0}, size_t{5000}}) {
      std::string piece = Bulk(size, expected.size());
      expected += piece;
      utils::Error err = w.Write(piece);
      ASSERT_FALSE(err) << err.message();
    }
    std::string got = collector.Finish();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, doubled or out of order";
  }
}

TEST(FdWriter, AFullDeviceIsAFailure) {
  utils::UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  utils::FdWriter w(fd.get());
  utils::Error err = w.Write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), ENOSPC) << err.message();
  EXPECT_FALSE(w.Write(""));
}

// A pipe that a thread fills with data and then closes, to be teed from.
struct Source {
  explicit Source(std::string_view data) : pipe(utils::MakePipe().value) {
    feeder = std::thread([data, w = std::move(pipe.write)] { utils::WriteAll(w.get(), data); });
  }
  ~Source() {
    // Whatever is left, so that the feeder can finish.
    ReadToEnd(pipe.read.get());
    feeder.join();
  }
  utils::Pipe pipe;
  std::thread feeder;
};

// Bytes teed into a pipe, blocking or not, arrive exactly as they are in the source, which
// keeps them until they are read: each tee links what is at the front of the source anew.
TEST(FdWriter, TeeFromIntoAPipeLinksTheSourcesBytesExactly) {
  for (const StreamKind& k : {kStreams[0], kStreams[1]}) {
    SCOPED_TRACE(k.what);
    Stream s = k.make();
    Collector collector(s, 50ms);
    utils::FdWriter w(s.written.get());
    const std::string data = Bulk(1 << 20, 11);
    Source source(data);
    std::string taken;
    while (taken.size() < data.size()) {
      auto [n, err] = w.TeeFrom(source.pipe.read.get(), data.size() - taken.size());
      ASSERT_FALSE(err) << err.message();
      ASSERT_GT(n, 0u);
      std::string piece(n, '\0');
      auto [r, rerr] = utils::ReadSome(source.pipe.read.get(), piece.data(), n);
      ASSERT_FALSE(rerr);
      ASSERT_EQ(r, n) << "the source no longer held what was linked from it";
      taken += piece;
    }
    std::string got = collector.Finish();
    EXPECT_TRUE(taken == data);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost, doubled or out of order";
  }
}

// Only a pipe can be teed into: other writers refuse, as SpliceRefused() tells, and leave
// the source as it was.
TEST(FdWriter, TeeFromIntoWhatIsNoPipeIsRefused) {
  struct Case {
    const char* what;
    std::function<utils::UniqueFd()> open;  // nothing: a writer of memory
  } cases[] = {
      {"a regular file", [] { return std::move(MakeFileStream().written); }},
      {"a stream socket", [] { return std::move(MakeSocketStream().written); }},
      {"a full device", [] { return utils::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }},
      {"a writer of memory", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    utils::Pipe source = utils::MakePipe().value;
    ASSERT_FALSE(utils::WriteAll(source.write.get(), "abcdef"));
    utils::UniqueFd fd;
    testing_support::StringWriter memory;
    std::unique_ptr<utils::FdWriter> fd_writer;
    utils::Writer* w = &memory;
    if (c.open) {
      fd = c.open();
      ASSERT_TRUE(fd.valid());
      fd_writer = std::make_unique<utils::FdWriter>(fd.get());
      w = fd_writer.get();
    }
    auto [n, err] = w->TeeFrom(source.read.get(), 6);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(err);
    EXPECT_TRUE(utils::SpliceRefused(err)) << err.message();
    EXPECT_EQ(Pending(source.read.get()), 6);
    EXPECT_EQ(memory.got, "");
  }
}

// Two threads write large pieces at once, each tagged with a byte of its own, through two
// writers to one stream that splits them: ShareWhenSame makes the writers take turns, so each
// piece arrives whole. The writers hold different descriptors of that stream, as standard
// output and standard error do after 2>&1.
TEST(FdWriterShareWhenSame, PiecesOfTwoWritersToOneStreamArriveWhole) {
  constexpr size_t kPiece = 256 << 10;
  constexpr int kPieces = 4;
  struct Case {
    const char* what;
    Stream (*make)();
  } cases[] = {
      {"one stream socket with a small send buffer",
       [] {
         Stream s = MakeSocketStream();
         int size = 4096;
         ::setsockopt(s.written.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
         return s;
       }},
      {"one pipe", MakePipeStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s = c.make();
    utils::UniqueFd second(::dup(s.written.get()));
    utils::FdWriter a(s.written.get()), b(second.get());
    utils::FdWriter::ShareWhenSame(a, b);
    // A slow reader: small reads, so that the writers keep finding the stream full.
    std::string got;
    std::thread reader([&got, fd = s.back.get()] {
      char buf[4096];
      for (;;) {
        auto [n, err] = utils::ReadSome(fd, buf, sizeof buf);
        if (err || n == 0) return;
        got.append(buf, n);
      }
    });
    auto write_pieces = [](utils::FdWriter& w, char first_tag) {
      for (int i = 0; i < kPieces; ++i) {
        if (w.Write(std::string(kPiece, static_cast<char>(first_tag + i)))) return;
      }
    };
    std::thread ta(write_pieces, std::ref(a), 'a');
    std::thread tb(write_pieces, std::ref(b), 'A');
    ta.join();
    tb.join();
    s.written.reset();
    second.reset();
    reader.join();
    ASSERT_EQ(got.size(), 2 * kPieces * kPiece);
    std::string order, broken;
    for (size_t at = 0; at < got.size(); at += kPiece) {
      char tag = got[at];
      size_t run = std::string_view(got).substr(at, kPiece).find_first_not_of(tag);
      if (run != std::string_view::npos && broken.empty()) {
        broken = std::string("the piece tagged ") + tag + " at " + std::to_string(at) +
                 " holds other bytes from " + std::to_string(run) + " on";
      }
      order += tag;
    }
    EXPECT_EQ(broken, "");
    std::string a_order, b_order;
    for (char tag : order) (tag >= 'a' ? a_order : b_order) += tag;
    EXPECT_EQ(a_order, "abcd");
    EXPECT_EQ(b_order, "ABCD");
  }
}

// Writers to two different streams do not take turns: one that waits behind a stopped reader
// holds the other up in nothing.
TEST(FdWriterShareWhenSame, WritersToDifferentStreamsDoNotWaitForEachOther) {
  Stream stopped = MakeSocketStream(), moving = MakeSocketStream();
  utils::FdWriter a(stopped.written.get()), b(moving.written.get());
  utils::FdWriter::ShareWhenSame(a, b);
  const std::string data = Bulk(4 << 20);
  auto blocked = std::async(std::launch::async, [&] { return a.Write(data); });
  // Until a's write has filled its socket and waits.
  for (int i = 0; i < 200 && Pending(stopped.back.get()) <= 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  Collector collector(moving);
  auto free = std::async(std::launch::async, [&] { return b.Write(data); });
  bool done = free.wait_for(1s) == std::future_status::ready;
  EXPECT_TRUE(done) << "the writer of the other stream waited for the stopped one";
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  // Now the stopped reader reads, and both finish.
  std::string stopped_got;
  std::thread reader([&] { stopped_got = ReadToEnd(stopped.back.get()); });
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(free.get());
  stopped.written.reset();
  reader.join();
  EXPECT_TRUE(collector.Finish() == data);
  EXPECT_TRUE(stopped_got == data);
}

}  // namespace
