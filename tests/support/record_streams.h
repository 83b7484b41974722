// Byte streams that can be told apart after any interleaving: the command's standard output,
// its standard error and an outside writer each write 8-byte records in an alphabet of
// their own (31 printable ASCII characters, no line feed, tab or blank), so a reader that
// receives them mixed in any way, down to single bytes, can take each stream back out and
// check it byte for byte, and a stream split between two readers can be put back together
// from its numbered records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

enum class Stream { kOut = 0, kErr = 1, kOther = 2 };

constexpr size_t kRecordBytes = 8;
constexpr int kAlphabet = 31;

// The first character of each stream's alphabet: '@'..'^', '_'..'}', '!'..'?'.
constexpr char AlphabetStart(Stream s) {
  return s == Stream::kOut ? '@' : s == Stream::kErr ? '_' : '!';
}

// Which stream c belongs to; nullopt for a byte none of them writes.
inline std::optional<Stream> StreamOf(char c) {
  for (Stream s : {Stream::kOut, Stream::kErr, Stream::kOther}) {
    if (c >= AlphabetStart(s) && c < AlphabetStart(s) + kAlphabet) return s;
  }
  return std::nullopt;
}

// Record n of stream s: five base-31 digits of n, then three check digits that depend on n
// and on the stream.
inline std::string Record(Stream s, uint64_t n) {
  char r[kRecordBytes];
  uint64_t v = n;
  for (int i = 4; i >= 0; --i, v /= kAlphabet) r[i] = static_cast<char>(v % kAlphabet);
  uint64_t check = (n * 2654435761u + static_cast<uint64_t>(s) * 97) >> 7;
  for (int i = 5; i < 8; ++i, check /= kAlphabet) r[i] = static_cast<char>(check % kAlphabet);
  for (char& c : r) c = static_cast<char>(c + AlphabetStart(s));
  return std::string(r, kRecordBytes);
}

// Bytes [from, from + n) of stream s.
inline std::string StreamBytes(Stream s, uint64_t from, uint64_t n) {
  std::string out;
  out.reserve(n + kRecordBytes);
  for (uint64_t r = from / kRecordBytes; out.size() < n + from % kRecordBytes; ++r) {
    out += Record(s, r);
  }
  return out.substr(from % kRecordBytes, n);
}

// The bytes of stream s in mixed, in order.
inline std::string Demultiplex(std::string_view mixed, Stream s) {
  std::string out;
  for (char c : mixed) {
    if (StreamOf(c) == s) out += c;
  }
  return out;
}

// Each stream's bytes in mixed, in order, and how many bytes belong to none: Demultiplex for
// all of them in one pass.
struct Streams {
  std::string of[3];
  size_t foreign = 0;
  const std::string& operator[](Stream s) const { return of[static_cast<int>(s)]; }
};
inline Streams Split(std::string_view mixed) {
  Streams out;
  for (char c : mixed) {
    std::optional<Stream> s = StreamOf(c);
    if (s) {
      out.of[static_cast<int>(*s)] += c;
    } else {
      ++out.foreign;
    }
  }
  return out;
}

// The record numbers in bytes that are whole records of stream s; nullopt if any is not.
inline std::optional<std::vector<uint64_t>> RecordNumbers(std::string_view bytes, Stream s) {
  if (bytes.size() % kRecordBytes != 0) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (size_t at = 0; at < bytes.size(); at += kRecordBytes) {
    uint64_t n = 0;
    for (size_t i = 0; i < 5; ++i)
      n = n * kAlphabet + static_cast<uint64_t>(bytes[at + i] - AlphabetStart(s));
    if (Record(s, n) != bytes.substr(at, kRecordBytes)) return std::nullopt;
    numbers.push_back(n);
  }
  return numbers;
}

}  // namespace testing_support
