/*
 * Puts several MiB through a capture buffer and compares what comes back byte by byte, whether it
 * went in by Write or by Lend and CommitLent, and whether it is read whole, moved out or taken
 * chunk by chunk. The totals are large enough to span several chunks, where bytes could be lost or
 * swapped. The kind of memory is a setting outside the buffer, so the test that changes it sets it
 * back to the measured choice.
 */
#include "utils/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

namespace {

TEST(CaptureBuffer, KeepsEveryByteAcrossChunksAndMovesOut) {
  utils::CaptureBuffer buf;
  std::string want;
  // Enough to pass the small chunks and fill several large ones, in odd-sized pieces.
  for (size_t i = 0; want.size() < 9 * 1024 * 1024; ++i) {
    std::string piece(1 + (i * 7919) % 40000, static_cast<char>(i));
    if (i % 3 == 0) {
      ASSERT_FALSE(buf.Write(piece));
    } else {
      std::string_view rest = piece;
      while (!rest.empty()) {
        // Lend may give less than asked for, so the rest goes round again; each loan is committed
        // before the next is taken.
        std::span<char> room = buf.Lend(rest.size());
        ASSERT_FALSE(room.empty());
        std::memcpy(room.data(), rest.data(), room.size());
        ASSERT_FALSE(buf.CommitLent(room.size()));
        rest.remove_prefix(room.size());
      }
    }
    want += piece;
  }
  EXPECT_EQ(buf.size(), want.size());
  EXPECT_TRUE(buf.str() == want);
  // Text already in the string shows that MoveTo appends.
  std::string out = "head:";
  buf.MoveTo(out);
  EXPECT_TRUE(out == "head:" + want);
  EXPECT_EQ(buf.size(), 0u);
}

// Each kind of memory keeps every byte; the measured choice tries both kinds first.
TEST(CaptureBuffer, EveryKindOfMemoryKeepsEveryByte) {
  struct Case {
    const char* name;
    utils::CaptureMemory how;
  } cases[] = {
      {"measured", utils::CaptureMemory::kMeasured},
      {"small pages", utils::CaptureMemory::kSmallPages},
      {"huge pages", utils::CaptureMemory::kHugePages},
      {"lazy", utils::CaptureMemory::kLazy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::SetCaptureMemory(c.how);
    utils::CaptureBuffer buf;
    std::string want;
    for (size_t i = 0; want.size() < 9 * 1024 * 1024; ++i) {
      std::string piece(1 + (i * 7919) % 300000, static_cast<char>('a' + i % 26));
      ASSERT_FALSE(buf.Write(piece));
      want += piece;
    }
    EXPECT_TRUE(buf.str() == want);
  }
  utils::SetCaptureMemory(utils::CaptureMemory::kMeasured);
  utils::CaptureMemoryStats stats = utils::GetCaptureMemoryStats();
  EXPECT_GE(stats.chunks[0], 1u);
  EXPECT_GE(stats.chunks[1], 1u);
}

TEST(CaptureBuffer, ChunksCanBeReadAndReleasedOneByOne) {
  utils::CaptureBuffer buf;
  std::string want(5 * 1024 * 1024, 'x');
  // A period of 251, a prime, does not line up with chunks of a power of two, so swapped chunks
  // would show.
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i % 251);
  ASSERT_FALSE(buf.Write(want));
  std::string got;
  for (size_t i = 0; i < buf.chunk_count(); ++i) got += buf.chunk(i);
  EXPECT_TRUE(got == want);
  ASSERT_GE(buf.chunk_count(), 3u);
  size_t first = buf.chunk(0).size();
  buf.ReleaseChunk(0);
  // A second release must change nothing: the size below falls by the first chunk's bytes once.
  buf.ReleaseChunk(0);
  EXPECT_EQ(buf.chunk(0), "");
  EXPECT_EQ(buf.size(), want.size() - first);
  // Later writes go to a chunk of their own, after the others.
  size_t last = buf.chunk_count() - 1;
  // A released chunk keeps its index and stays empty, so "tail" must not land in it.
  buf.ReleaseChunk(last);
  ASSERT_FALSE(buf.Write("tail"));
  EXPECT_EQ(buf.chunk(buf.chunk_count() - 1).substr(0, 4), "tail");
  EXPECT_EQ(buf.chunk(last), "");
}

}  // namespace
