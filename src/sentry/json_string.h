// Texts as JSON string literals, the way every event text is written: bytes that are not part
// of valid UTF-8 become U+FFFD, one per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sentry {

// s with every byte that is not part of a valid UTF-8 sequence (overlong forms, surrogates
// and code points above U+10FFFF included) replaced by U+FFFD, one per byte.
std::string ValidUtf8(std::string_view s);

// Escapes a text that arrives in pieces into the inside of a JSON string literal, with the
// replacement above. The start of a UTF-8 sequence cut at the end of a piece is held until
// the next piece shows how it goes on.
class JsonEscaper {
 public:
  // Takes bytes from the front of *in and writes their encoding to out, which has room for
  // n bytes; returns how many it wrote. Stops when out is full or *in is empty.
  size_t Encode(std::string_view* in, char* out, size_t n);
  // After the last piece: writes what is still held, at most n bytes; returns how many.
  // Everything is out once done() is true.
  size_t Finish(char* out, size_t n);
  bool done() const { return held_n_ == 0 && spill_n_ == 0; }

  // The number of bytes Encode would write for in, and Finish after it when last; counts
  // with the same state as Encode, so use one escaper for either, not both.
  uint64_t Count(std::string_view in);
  uint64_t CountFinish();

 private:
  template <bool kCount>
  size_t Run(std::string_view* in, char* out, size_t n, bool at_end);
  template <bool kCount>
  bool DecodeHeld(bool at_end, char* out, size_t n, size_t* w);
  template <bool kCount>
  void Put(const char* data, size_t len, char* out, size_t n, size_t* w);

  unsigned char held_[4] = {};  // the start of a sequence cut at the end of a piece
  size_t held_n_ = 0;
  char spill_[8] = {};  // encoded bytes that did not fit into the last output
  size_t spill_off_ = 0, spill_n_ = 0;
};

// The units of the encoding, for the escaper and for code that counts in them.
namespace json_string {

inline constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

// The length of the valid UTF-8 sequence that starts at p, or 0 when the byte at p does not
// start one: overlong forms, UTF-16 surrogates and code points above U+10FFFF are not valid.
size_t SequenceLength(const unsigned char* p, size_t n);

// The unit at the start of p[0, n) that the encoding takes as one (a valid sequence, or one
// byte): its length goes to *len, and the number of bytes its encoding takes is returned.
// Units follow each other the same way whichever unit boundary one starts from.
size_t EncodedUnit(const unsigned char* p, size_t n, size_t* len);

// Bytes that stand for themselves inside a JSON string.
inline bool IsPlainAscii(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

// The letter of a two-character escape for b, or 0 when it has none.
inline char ShortEscape(unsigned char b) {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

}  // namespace json_string
}  // namespace sentry
