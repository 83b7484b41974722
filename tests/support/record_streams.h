// Byte streams that can be told apart after any interleaving, written in records that show
// whether each arrived in one piece.
//
// The command's standard output, its standard error and an outside writer each write in an
// alphabet of their own (31 printable ASCII characters, no line feed, tab or blank), so a
// reader that receives them mixed in any way, down to single bytes, can take each stream back
// out and check it byte for byte. Each write(2) a writer makes is one record: its number and
// size at its start, then filler drawn from its number and its place, and for some shapes a
// line feed at its end. A write of at most PIPE_BUF bytes reaches a pipe whole, and a stream
// socket, an O_APPEND file and a terminal take it whole too, so a record of that size that a reader
// gets with other bytes inside it was cut on the way.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

enum class Stream { kOut = 0, kErr = 1, kOther = 2 };

constexpr int kAlphabet = 31;

// The largest write a pipe takes at once (PIPE_BUF on Linux): what a record is at most.
constexpr size_t kPipeBuf = 4096;

// The first character of each stream's alphabet: '@'..'^', '_'..'}', '!'..'?'.
constexpr char AlphabetStart(Stream s) {
  return s == Stream::kOut ? '@' : s == Stream::kErr ? '_' : '!';
}

// Which stream c belongs to; nullopt for a byte none of them writes (a line feed included).
inline std::optional<Stream> StreamOf(char c) {
  // By table: readers' bytes are taken apart by the ten million in some cases.
  static constexpr std::array<int8_t, 256> kOf = [] {
    std::array<int8_t, 256> of{};
    of.fill(-1);
    for (Stream s : {Stream::kOut, Stream::kErr, Stream::kOther}) {
      for (int i = 0; i < kAlphabet; ++i) {
        of[static_cast<unsigned char>(AlphabetStart(s) + i)] = static_cast<int8_t>(s);
      }
    }
    return of;
  }();
  const int8_t s = kOf[static_cast<unsigned char>(c)];
  return s < 0 ? std::nullopt : std::optional<Stream>(static_cast<Stream>(s));
}

// Record n of stream s, of size bytes: n in five base-31 digits and size in four, each lowest
// digit first, so that even records of a byte or two differ from their neighbours; then
// filler drawn from n and its place, so that a few bytes of a record are found in no other
// place of the stream; and a line feed as its last byte if line (and size > 1).
inline std::string Record(Stream s, uint64_t n, size_t size, bool line) {
  std::string r(size, '\n');
  const size_t body = line && size > 1 ? size - 1 : size;
  uint64_t number = n, length = size;
  for (size_t i = 0; i < body; ++i) {
    uint64_t digit;
    if (i < 5) {
      digit = number % kAlphabet, number /= kAlphabet;
    } else if (i < 9) {
      digit = length % kAlphabet, length /= kAlphabet;
    } else {
      uint64_t x = (n * 0x9e3779b97f4a7c15u) ^ (i * 0xbf58476d1ce4e5b9u);
      digit = (x ^ x >> 31) % kAlphabet;
    }
    r[i] = static_cast<char>(AlphabetStart(s) + static_cast<int>(digit));
  }
  return r;
}

// A stream as its writer writes it: its bytes, and where each record ends in them.
struct Written {
  std::string bytes;
  std::vector<uint64_t> ends;

  uint64_t begin(size_t k) const { return k ? ends[k - 1] : 0; }
  std::string_view record(size_t k) const {
    return std::string_view(bytes).substr(begin(k), ends[k] - begin(k));
  }
};

// The size of write k of shape, each write a record:
//   "large"   64 KiB
//   "bytes"   1 byte
//   "mixed"   1 byte to 64 KiB
//   "pause"   as "mixed" (the command pauses half-way)
//   "records" 8 bytes to 4 KiB
//   "varied"  1 byte to 4 KiB, every other one ending in a line feed
//   "lines"   lines of 159 bytes, line feed included
//   "pieces"  512 bytes
// nullopt for a shape not listed.
inline std::optional<size_t> WriteSize(std::string_view shape, uint64_t k) {
  static const size_t kMixed[] = {1, 7, 100, 4096, 65536, 24, 3000, 20000};
  static const size_t kRecords[] = {8, 64, 4096, 512, 16, 1024, 4088};
  // The sizes at the edges come round on their own; the rest are spread over the range, one in
  // three small.
  static const size_t kEdges[] = {1, 4096, 2, 4095, 159, 9, 10, 4000};
  if (shape == "large") return 65536;
  if (shape == "bytes") return 1;
  if (shape == "mixed" || shape == "pause") return kMixed[k % std::size(kMixed)];
  if (shape == "records") return kRecords[k % std::size(kRecords)];
  if (shape == "varied") {
    const uint64_t spread = k * 2654435761u >> 11;
    return k % 4 == 0   ? kEdges[k / 4 % std::size(kEdges)]
           : k % 4 == 2 ? 1 + spread % 64
                        : 1 + spread % kPipeBuf;
  }
  if (shape == "lines") return 159;
  if (shape == "pieces") return 512;
  return std::nullopt;
}

// The first total bytes of stream s as shape writes them; the last record is as long as what
// is left. nullopt for a shape WriteSize does not know.
inline std::optional<Written> WriteStream(Stream s, std::string_view shape, uint64_t total) {
  if (!WriteSize(shape, 0)) return std::nullopt;
  Written w;
  w.bytes.reserve(total);
  for (uint64_t k = 0; w.bytes.size() < total; ++k) {
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(*WriteSize(shape, k), total - w.bytes.size()));
    const bool line = shape == "lines" || (shape == "varied" && k % 2 == 1);
    w.bytes += Record(s, k, size, line);
    w.ends.push_back(w.bytes.size());
  }
  return w;
}

// A record of at most PIPE_BUF bytes that a reader did not get in one piece.
struct Cut {
  uint64_t record = 0;  // its number in its stream
  size_t size = 0;
  uint64_t at = 0;  // where its first piece after a break starts in what the reader got
  int inside = 3;   // the stream of the byte before that piece; 3 for a byte none wrote
};

// What one reader got, taken apart: each stream's bytes, in order, and how many bytes belong
// to none; of each stream's records of at most PIPE_BUF bytes, how many arrived to their last
// byte, how many of those were cut and the first that was.
struct Received {
  std::string of[3];
  size_t foreign = 0;
  uint64_t records[3] = {};
  uint64_t cut[3] = {};
  std::optional<Cut> first_cut[3];
  const std::string& operator[](Stream s) const { return of[static_cast<int>(s)]; }
};

// Takes got apart by what each stream wrote (written, by Stream), a stretch at a time: as far
// as got goes on as one stream was written, so a line feed goes with the bytes of the stream
// it follows if that stream's next byte is one, and otherwise to the first stream whose next
// byte is one. Records are told apart by where the writer ended them, which holds as long as
// each stream arrives in order and complete up to where the reader stopped; what does not
// shows in the stream's bytes themselves.
inline Received Receive(std::string_view got, const std::array<Written, 3>& written) {
  Received r;
  for (int s = 0; s < 3; ++s) r.of[s].reserve(written[s].bytes.size());
  struct Place {
    size_t record = 0;      // the record its next byte belongs to
    uint64_t last = 0;      // where its byte before arrived
    size_t cut = SIZE_MAX;  // the last record counted as cut
  } place[3];
  int before = 3;  // the stream of the byte before
  for (uint64_t p = 0; p < got.size();) {
    int s = -1;
    if (std::optional<Stream> of = StreamOf(got[p])) {
      s = static_cast<int>(*of);
    } else if (got[p] == '\n') {
      for (int t = 0; t < 3; ++t) {
        const std::string& bytes = written[t].bytes;
        const size_t next = r.of[t].size();
        if (s < 0 && next < bytes.size() && bytes[next] == '\n') s = t;
      }
    }
    if (s < 0) {
      ++r.foreign;
      before = 3;
      ++p;
      continue;
    }
    const Written& w = written[s];
    Place& at = place[s];
    const uint64_t offset = r.of[s].size();
    uint64_t n = 1;  // a byte the stream did not write there goes alone
    if (offset < w.bytes.size()) {
      const std::string_view rest = got.substr(p);
      const std::string_view want = std::string_view(w.bytes).substr(offset);
      n = std::max<uint64_t>(
          std::mismatch(rest.begin(), rest.end(), want.begin(), want.end()).first - rest.begin(),
          1);
    }
    r.of[s].append(got.substr(p, n));
    if (at.record < w.ends.size()) {
      const size_t size = w.ends[at.record] - w.begin(at.record);
      if (offset > w.begin(at.record) && at.last + 1 != p && size <= kPipeBuf &&
          at.cut != at.record) {
        at.cut = at.record;
        ++r.cut[s];
        if (!r.first_cut[s]) r.first_cut[s] = Cut{at.record, size, p, before};
      }
    }
    for (; at.record < w.ends.size() && w.ends[at.record] <= offset + n; ++at.record) {
      if (w.ends[at.record] - w.begin(at.record) <= kPipeBuf) ++r.records[s];
    }
    at.last = p + n - 1;
    before = s;
    p += n;
  }
  return r;
}

// Whether a and b, what two readers of one pipe took of the stream w, make it up between
// them: each a run of pieces of it, in order, each piece beginning and ending a whole number
// of units into the stream.
inline bool SharedInUnits(const Written& w, std::string_view a, std::string_view b, size_t unit) {
  const std::string_view stream = w.bytes;
  size_t at = 0, in_a = 0, in_b = 0;
  auto match = [&](std::string_view reader, size_t from) {
    const std::string_view rest = reader.substr(from), want = stream.substr(at);
    return static_cast<size_t>(
        std::mismatch(rest.begin(), rest.end(), want.begin(), want.end()).first - rest.begin());
  };
  while (at < stream.size()) {
    const size_t from_a = match(a, in_a), from_b = match(b, in_b);
    // Where both readers go on as the stream does, by chance for one of them, the reader the
    // piece is from goes on with it further.
    size_t& in = from_a >= from_b ? in_a : in_b;
    const size_t run = std::max(from_a, from_b);
    const size_t take = at + run == stream.size() ? run : run / unit * unit;
    if (take == 0) return false;
    in += take;
    at += take;
  }
  return in_a == a.size() && in_b == b.size();
}

}  // namespace testing_support
