// The records the pass-through test's command writes, and the check that finds each one a
// reader did not get in one piece: on readers' bytes made up here, cut where the case says.
#include "support/record_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using testing_support::kPipeBuf;
using testing_support::Received;
using testing_support::Stream;
using testing_support::WriteStream;
using testing_support::Written;

TEST(WriteStream, WritesEachShapeInRecordsOfItsSizes) {
  struct Case {
    const char* shape;
    uint64_t total;
    size_t smallest, largest;  // of the records but the last, which takes what is left
    bool all_lines;            // every record ends in a line feed
    bool some_lines;           // some do
  };
  const Case cases[] = {
      {"large", 300000, 65536, 65536, false, false},
      {"bytes", 1000, 1, 1, false, false},
      {"mixed", 1 << 20, 1, 65536, false, false},
      {"records", 1 << 20, 8, 4096, false, false},
      {"varied", 4 << 20, 1, 4096, false, true},
      {"lines", 159 * 1000 + 100, 159, 159, true, true},
      {"pieces", 100000, 512, 512, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::optional<Written> w = WriteStream(Stream::kErr, c.shape, c.total);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->bytes.size(), c.total);
    ASSERT_EQ(w->ends.back(), c.total);
    size_t smallest = SIZE_MAX, largest = 0, lines = 0;
    for (size_t k = 0; k < w->ends.size(); ++k) {
      const std::string_view r = w->record(k);
      ASSERT_EQ(r, testing_support::Record(Stream::kErr, k, r.size(), r.back() == '\n'));
      if (r.back() == '\n') ++lines;
      // A line feed ends a record or is not there; every other byte is the stream's.
      for (size_t i = 0; i + 1 < r.size(); ++i) {
        ASSERT_EQ(testing_support::StreamOf(r[i]), Stream::kErr) << "record " << k;
      }
      if (k + 1 == w->ends.size()) break;
      smallest = std::min(smallest, r.size());
      largest = std::max(largest, r.size());
    }
    EXPECT_EQ(smallest, c.smallest);
    EXPECT_EQ(largest, c.largest);
    if (c.all_lines) {
      EXPECT_EQ(lines, w->ends.size());
    } else if (c.some_lines) {
      EXPECT_GT(lines, w->ends.size() / 4);
      EXPECT_LT(lines, w->ends.size());
    } else {
      EXPECT_EQ(lines, 0u);
    }
  }
  EXPECT_FALSE(WriteStream(Stream::kOut, "huge", 10));
}

TEST(Record, TellsNeighboursApartAtAnySize) {
  for (size_t size : {size_t{1}, size_t{2}, size_t{9}, size_t{159}, kPipeBuf}) {
    SCOPED_TRACE(size);
    for (uint64_t n = 0; n < 40; ++n) {
      EXPECT_NE(testing_support::Record(Stream::kOut, n, size, false),
                testing_support::Record(Stream::kOut, n + 1, size, false));
    }
  }
  // The size is in the header too: a record cut short does not pass for a smaller one.
  EXPECT_NE(testing_support::Record(Stream::kOut, 7, 200, false).substr(0, 100),
            testing_support::Record(Stream::kOut, 7, 100, false));
  // Nor does a piece of the filler for another: what two readers took of a stream is put
  // back together by it.
  const Written w = *WriteStream(Stream::kOut, "records", 1 << 20);
  std::set<std::string_view> pieces;
  for (size_t at = 0; at < w.bytes.size(); at += 8) {
    EXPECT_TRUE(pieces.insert(std::string_view(w.bytes).substr(at, 8)).second) << at;
  }
}

// Streams of three writers: standard output and error in a shape, the other in pieces.
std::array<Written, 3> Writers(const char* shape, uint64_t out, uint64_t err, uint64_t other) {
  return {*WriteStream(Stream::kOut, shape, out), *WriteStream(Stream::kErr, shape, err),
          *WriteStream(Stream::kOther, "pieces", other)};
}

TEST(Receive, FindsEachRecordThatDidNotArriveInOnePiece) {
  const std::array<Written, 3> lines = Writers("lines", 159 * 4, 159 * 4, 512 * 2);
  const std::array<Written, 3> large = Writers("large", 65536 * 3, 65536 * 3, 0);
  auto out = [&](size_t k) { return std::string(lines[0].record(k)); };
  auto err = [&](size_t k) { return std::string(lines[1].record(k)); };
  auto other = [&](size_t k) { return std::string(lines[2].record(k)); };
  struct Cut {
    Stream stream;
    uint64_t record;
    size_t at;   // where in got its piece after the break starts
    int inside;  // the stream of the byte before that piece, 3 for none
  };
  struct Case {
    const char* name;
    const std::array<Written, 3>* written;
    std::string got;
    std::vector<Cut> cuts;  // the first cut record of each stream that has one
    uint64_t records[3];    // records of at most 4 KiB that arrived to their last byte
    bool whole_streams;     // each stream arrives as written
    size_t foreign = 0;
  };
  const std::string body0 = out(0).substr(0, 158);  // line 0 of standard output, no line feed
  const std::string err_body0 = err(0).substr(0, 158);
  const Case cases[] = {
      {"whole records in turns",
       &lines,
       out(0) + err(0) + other(0) + out(1) + err(1) + err(2) + other(1) + out(2) + out(3) + err(3),
       {},
       {4, 4, 2},
       true},
      {"a record of another stream inside one",
       &lines,
       out(0).substr(0, 50) + err(0) + out(0).substr(50) + out(1),
       {{Stream::kOut, 0, 50 + 159, 1}},
       {2, 1, 0},
       false},
      {"the other writer's record inside one",
       &lines,
       out(0) + err(0).substr(0, 1) + other(0) + err(0).substr(1),
       {{Stream::kErr, 0, 159 + 1 + 512, 2}},
       {1, 1, 1},
       false},
      {"a byte nobody wrote inside one",
       &lines,
       out(0).substr(0, 80) + "\t" + out(0).substr(80),
       {{Stream::kOut, 0, 81, 3}},
       {1, 0, 0},
       false,
       1},
      {"cut before its line feed, with a whole line between",
       &lines,
       body0 + err(0) + "\n",
       {{Stream::kOut, 0, 158 + 159, 1}},
       {1, 1, 0},
       false},
      // Both wait for their line feed; the first goes to the line it follows.
      {"two lines cut into each other before their line feeds",
       &lines,
       body0 + err_body0 + "\n\n",
       {{Stream::kOut, 0, 158 * 2 + 1, 1}},
       {1, 1, 0},
       false},
      {"cut in several places, counted once",
       &lines,
       out(0).substr(0, 10) + err(0) + out(0).substr(10, 10) + err(1) + out(0).substr(20),
       {{Stream::kOut, 0, 10 + 159, 1}},
       {1, 2, 0},
       false},
      {"a reader that stopped within a record",
       &lines,
       out(0) + err(0) + out(1).substr(0, 100),
       {},
       {1, 1, 0},
       false},
      // Writes above PIPE_BUF are split bare too: not records to hold whole.
      {"writes over 4 KiB split among each other",
       &large,
       std::string(large[0].record(0).substr(0, 4096)) + std::string(large[1].record(0)) +
           std::string(large[0].record(0).substr(4096)),
       {},
       {0, 0, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received r = testing_support::Receive(c.got, *c.written);
    EXPECT_EQ(r.foreign, c.foreign);
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(s);
      // Whatever the cuts, each stream's bytes come out in their order.
      EXPECT_EQ(r.of[s], (*c.written)[s].bytes.substr(0, r.of[s].size()));
      if (c.whole_streams) {
        EXPECT_EQ(r.of[s], (*c.written)[s].bytes);
      }
      EXPECT_EQ(r.records[s], c.records[s]);
      auto want = std::find_if(c.cuts.begin(), c.cuts.end(),
                               [&](const Cut& cut) { return static_cast<int>(cut.stream) == s; });
      if (want == c.cuts.end()) {
        EXPECT_EQ(r.cut[s], 0u);
        EXPECT_FALSE(r.first_cut[s]);
        continue;
      }
      EXPECT_EQ(r.cut[s], 1u);
      ASSERT_TRUE(r.first_cut[s]);
      EXPECT_EQ(r.first_cut[s]->record, want->record);
      EXPECT_EQ(r.first_cut[s]->size, (*c.written)[s].record(want->record).size());
      EXPECT_EQ(r.first_cut[s]->at, want->at);
      EXPECT_EQ(r.first_cut[s]->inside, want->inside);
    }
  }
}

TEST(Receive, CountsEveryCutRecordOfAStream) {
  const std::array<Written, 3> w = Writers("varied", 1 << 20, 1 << 20, 0);
  // Standard output's records whole; standard error's each broken after its first byte by the
  // next record of standard output, where it has more than one byte.
  std::string got;
  uint64_t cut = 0;
  for (size_t k = 0; k < w[0].ends.size(); ++k) {
    const std::string_view e = k < w[1].ends.size() ? w[1].record(k) : "";
    got += e.substr(0, 1);
    got += w[0].record(k);
    got += e.substr(std::min<size_t>(1, e.size()));
    if (e.size() > 1) ++cut;
  }
  const Received r = testing_support::Receive(got, w);
  EXPECT_EQ(r[Stream::kOut], w[0].bytes);
  EXPECT_EQ(r[Stream::kErr], w[1].bytes);
  EXPECT_EQ(r.cut[0], 0u);
  EXPECT_EQ(r.cut[1], cut);
  EXPECT_GT(cut, 100u);
  EXPECT_EQ(r.records[1], w[1].ends.size());
}

TEST(SharedInUnits, TakesTwoReadersShareOfAStreamInWholeUnitsOnly) {
  const Written w = *WriteStream(Stream::kOut, "records", 1 << 16);
  const std::string_view all = w.bytes;
  // The stream cut at these places, its pieces going to the two readers in turns.
  auto share = [&](std::vector<size_t> cuts) {
    std::string reader[2];
    size_t from = 0;
    cuts.push_back(all.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
      reader[i % 2] += all.substr(from, cuts[i] - from);
      from = cuts[i];
    }
    return std::pair{reader[0], reader[1]};
  };
  struct Case {
    const char* name;
    std::pair<std::string, std::string> readers;
    bool shared;
  };
  const Case cases[] = {
      {"all to one reader", share({}), true},
      {"all to the other", share({0}), true},
      {"cut at whole units", share({8, 4096, 4104, 30000, 30008}), true},
      {"cut within a unit", share({8, 4100, 8000}), false},
      {"cut within the last unit", share({all.size() - 3}), false},
      {"a piece missing", {share({4096, 8192}).first, ""}, false},
      {"a piece twice", {share({4096, 8192}).first, share({0, 4096}).second}, false},
      {"a reader's pieces out of order",
       {std::string(all.substr(8192, 8192)) + std::string(all.substr(0, 8192)),
        std::string(all.substr(16384))},
       false},
      {"a byte more", {share({4096}).first, share({4096}).second + "@"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing_support::SharedInUnits(w, c.readers.first, c.readers.second, 8), c.shared);
    EXPECT_EQ(testing_support::SharedInUnits(w, c.readers.second, c.readers.first, 8), c.shared);
  }
}

}  // namespace
