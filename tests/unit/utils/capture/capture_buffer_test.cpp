// Tests of the copy of a stream: what it keeps of short and long streams, and what it costs.
#include "utils/capture/capture_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/patterns.h"
#include "utils/base/fd.h"

namespace {

using testing_support::Bulk;

constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;

// Reads fd to its end, so that a thread that fills it can finish whatever the test did.
void Discard(int fd) {
  char buf[65536];
  for (;;) {
    auto [n, err] = utils::ReadSome(fd, buf, sizeof buf);
    if (err || n == 0) return;
  }
}

// How the bytes reach the copy.
enum class Way { kWrite, kReadFrom, kMixed };

const struct {
  const char* what;
  Way way;
} kWays[] = {
    {"written", Way::kWrite},
    {"read from a pipe", Way::kReadFrom},
    {"written and read from a pipe in turns", Way::kMixed},
};

// Gives stream to copy in pieces of the given sizes over and over, by the given way; settles
// the copy now and then on the way, as nothing forbids, to see that writing on after it
// keeps the order.
void Feed(utils::CaptureBuffer& copy, std::string_view stream, const std::vector<size_t>& sizes,
          Way way) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0, i = 0; at < stream.size(); ++i) {
    pieces.push_back(stream.substr(at, sizes[i % sizes.size()]));
    at += pieces.back().size();
  }
  auto read = [way](size_t i) { return way == Way::kReadFrom || (way == Way::kMixed && i % 2); };
  // The pieces that are read go through a pipe that a thread fills with them in order.
  utils::Pipe pipe = utils::MakePipe().value;
  std::thread feeder([&, w = std::move(pipe.write)] {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (read(i)) utils::WriteAll(w.get(), pieces[i]);
    }
  });
  for (size_t i = 0; i < pieces.size(); ++i) {
    utils::Error err =
        read(i) ? copy.ReadFrom(pipe.read.get(), pieces[i].size()) : copy.Write(pieces[i]);
    EXPECT_FALSE(err) << err.message();
    if (err) break;
    if (i % 5 == 4) copy.Settle();
  }
  Discard(pipe.read.get());
  feeder.join();
}

// Where two texts first differ, for a failure's message.
std::string Mismatch(std::string_view got, std::string_view want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) +
         " were expected; the first difference at " + std::to_string(at);
}

// What a copy of the given room must hold of stream once settled: all of it, or its first
// room/4 bytes and its last room - room/4.
void ExpectKept(utils::CaptureBuffer& copy, size_t room, std::string_view stream) {
  copy.Settle();
  EXPECT_EQ(copy.total(), stream.size());
  const size_t head = room / 4, tail = room - head;
  if (stream.size() <= room) {
    EXPECT_EQ(copy.left_out(), 0u);
    EXPECT_TRUE(copy.whole() == stream) << Mismatch(copy.whole(), stream);
    EXPECT_TRUE(std::string(copy.head()) + std::string(copy.tail()) == stream);
    return;
  }
  EXPECT_TRUE(copy.head() == stream.substr(0, head)) << Mismatch(copy.head(), stream);
  std::string_view end = stream.substr(stream.size() - tail);
  EXPECT_TRUE(copy.tail() == end) << Mismatch(copy.tail(), end);
  EXPECT_EQ(copy.left_out(), stream.size() - room);
  EXPECT_EQ(copy.whole(), "") << "whole() of a stream that was not kept whole";
}

// A stream no longer than the room is kept whole, in one piece of memory, however it came.
TEST(CaptureBuffer, ShortStreamsAreKeptWhole) {
  constexpr size_t kRoom = 64 * kKiB;
  for (size_t total : {size_t{0}, size_t{1}, size_t{100}, kRoom / 4 - 1, kRoom / 4, kRoom / 4 + 1,
                       size_t{40000}, kRoom - 1, kRoom}) {
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::to_string(total) + " bytes " + way.what);
      utils::CaptureBuffer copy(kRoom);
      const std::string stream = Bulk(total, total);
      Feed(copy, stream, {1, 7, 4093, 13, 5000, 2}, way.way);
      ExpectKept(copy, kRoom, stream);
    }
  }
}

// A longer stream keeps exactly its first quarter of the room and the last three quarters'
// worth, however often the ring went round and wherever it stands; pieces larger than the
// ring and pieces that straddle the head's end included.
TEST(CaptureBuffer, LongStreamsKeepTheirBeginningAndTheirEnd) {
  struct Case {
    size_t room;
    std::vector<size_t> totals;
  } const cases[] = {
      {4, {5, 9, 1000}},
      {7, {8, 14, 15, 701}},
      {100, {101, 175, 200, 201, 5003}},
      {4099, {4100, 4099 * 2, 4099 * 3 + 1, 4099 * 50 + 17}},
      {64 * kKiB, {64 * kKiB + 1, 3 * 64 * kKiB - 1, 40 * 64 * kKiB + 3}},
      {kMiB, {kMiB + 1, 5 * kMiB + kMiB / 2}},
  };
  for (const Case& c : cases) {
    // Single bytes, pieces around the head's size and the ring's, and ones larger than both.
    const std::vector<size_t> sizes = {1,    c.room / 4 + 1, 3,      c.room - c.room / 4 - 1,
                                       4093, 3 * c.room + 1, c.room, 2};
    for (size_t total : c.totals) {
      for (const auto& way : kWays) {
        SCOPED_TRACE("a room of " + std::to_string(c.room) + ", " + std::to_string(total) +
                     " bytes " + way.what);
        utils::CaptureBuffer copy(c.room);
        const std::string stream = Bulk(total, c.room);
        Feed(copy, stream, sizes, way.way);
        ExpectKept(copy, c.room, stream);
      }
    }
  }
}

// The process's resident memory, from the kernel's own account.
size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * kKiB;
}

size_t MappedBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * kKiB;
}

// However long the stream, the copy's memory stays within its room: 64 MiB through a room of
// 1 MiB leave the process no more than that larger, and a short stream through a large room
// costs the pages its bytes reached (a transparent huge page at most), not the room.
TEST(CaptureBuffer, TheCopysMemoryIsBoundedByItsRoom) {
#if defined(__SANITIZE_THREAD__)
  // Its shadow and meta memory grow with everything the test touches, the feeder's pipe
  // included: the resident figures say nothing of the copy's. The other builds measure it.
  GTEST_SKIP() << "resident memory is measured in builds without the thread sanitizer";
#endif
  // The test's own stack, the feeder, the C library; and, under AddressSanitizer, the shadow
  // of what the copy touches (an eighth) and the allocator's own pages.
  constexpr size_t kSlack = 512 * kKiB;
  struct Case {
    const char* what;
    size_t room, total, bound;
    Way way;
  } const cases[] = {
      {"a long stream written", kMiB, 64 * kMiB, kMiB, Way::kWrite},
      {"a long stream read from a pipe", kMiB, 64 * kMiB, kMiB, Way::kReadFrom},
      {"a short stream through a large room", 256 * kMiB, 100, 2 * kMiB, Way::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream is one piece over and over, so that the test need not hold all of it.
    const std::string piece = Bulk(std::min<size_t>(c.total, 64 * kKiB + 3));
    auto at = [&piece](size_t i) { return piece[i % piece.size()]; };
    utils::Pipe pipe = utils::MakePipe().value;
    std::thread feeder([&, w = std::move(pipe.write)] {
      if (c.way != Way::kReadFrom) return;
      for (size_t sent = 0; sent < c.total; sent += piece.size()) {
        utils::WriteAll(w.get(), std::string_view(piece).substr(0, c.total - sent));
      }
    });
    const size_t before = ResidentBytes();
    {
      utils::CaptureBuffer copy(c.room);
      for (size_t done = 0; done < c.total;) {
        size_t n = std::min(piece.size(), c.total - done);
        utils::Error err = c.way == Way::kReadFrom ? copy.ReadFrom(pipe.read.get(), n)
                                                   : copy.Write({piece.data(), n});
        if (err) {
          ADD_FAILURE() << err.message();
          break;
        }
        done += n;
      }
      copy.Settle();
      const size_t after = ResidentBytes();
      const size_t grown = after > before ? after - before : 0;
      EXPECT_LE(grown, c.bound + kSlack) << "bytes of resident memory for the copy";
      // And it still holds what it should.
      EXPECT_EQ(copy.total(), c.total);
      const size_t kept = std::min(c.total, c.room);
      const size_t head = c.total <= c.room ? c.total : c.room / 4;
      size_t wrong = 0;
      if (copy.head().size() == head && copy.tail().size() == kept - head) {
        for (size_t i = 0; i < head; ++i) wrong += copy.head()[i] != at(i);
        for (size_t i = 0; i < kept - head; ++i) {
          wrong += copy.tail()[i] != at(c.total - (kept - head) + i);
        }
      } else {
        ADD_FAILURE() << copy.head().size() << " and " << copy.tail().size() << " bytes kept";
      }
      EXPECT_EQ(wrong, 0u) << "bytes kept wrong";
    }
    Discard(pipe.read.get());
    feeder.join();
  }
}

// A copy takes its memory when the first bytes arrive: one that never gets any maps nothing,
// and reads as empty.
TEST(CaptureBuffer, ACopyThatIsNeverWrittenTakesNoMemory) {
  const size_t before = MappedBytes();
  utils::CaptureBuffer copy(1024 * kMiB);
  EXPECT_LT(MappedBytes() - before, kMiB) << "bytes of address space taken";
  copy.Settle();
  EXPECT_EQ(copy.total(), 0u);
  EXPECT_EQ(copy.left_out(), 0u);
  EXPECT_EQ(copy.head(), "");
  EXPECT_EQ(copy.tail(), "");
  EXPECT_EQ(copy.whole(), "");
}

// Without memory (a room larger than any address space), the copy fails every time and
// takes nothing from a pipe: the caller still finds every byte there to pass on.
TEST(CaptureBuffer, ACopyWithoutMemoryFailsAndTakesNothing) {
  utils::CaptureBuffer copy(std::numeric_limits<size_t>::max() / 2);
  utils::Pipe pipe = utils::MakePipe().value;
  ASSERT_FALSE(utils::WriteAll(pipe.write.get(), "abcdef"));
  EXPECT_TRUE(copy.Write("xyz"));
  EXPECT_TRUE(copy.ReadFrom(pipe.read.get(), 6));
  EXPECT_TRUE(copy.Write("xyz"));
  EXPECT_EQ(copy.total(), 0u);
  EXPECT_EQ(copy.head(), "");
  EXPECT_EQ(copy.tail(), "");
  char left[8];
  auto [n, err] = utils::ReadSome(pipe.read.get(), left, sizeof left);
  EXPECT_EQ(std::string_view(left, n), "abcdef");
}

// ReadFrom is told how many bytes the pipe holds; where the pipe ends before that, it fails,
// and keeps what it did read.
TEST(CaptureBuffer, ReadFromFailsWhereTheBytesAreNotThere) {
  utils::CaptureBuffer copy(100);
  utils::Pipe pipe = utils::MakePipe().value;
  ASSERT_FALSE(utils::WriteAll(pipe.write.get(), "0123456789"));
  pipe.write.reset();
  utils::Error err = copy.ReadFrom(pipe.read.get(), 20);
  EXPECT_TRUE(err);
  EXPECT_EQ(copy.total(), 10u);
  EXPECT_EQ(copy.whole(), "0123456789");
  EXPECT_TRUE(copy.ReadFrom(-1, 1));
  EXPECT_EQ(copy.total(), 10u);
}

}  // namespace
