#pragma once

// Text helpers the components share: UTF-8 by utf8proc's rules, hexadecimal digits, ASCII
// case, and a byte-at-a-time reader over a file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/fs.h"

namespace utils {

// The code point of the valid UTF-8 sequence s begins with and its length in bytes. length is
// 0 when s begins with none: s is empty, or its first bytes are an overlong form, a
// surrogate, beyond U+10FFFF, a stray continuation byte or a sequence cut short.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};
Utf8Char DecodeUtf8(std::string_view s);

// Whether s is the beginning of a valid UTF-8 sequence, or all of one: more bytes could make
// it whole. A stream decoder asks this of each byte it adds before consuming it.
bool IsUtf8Prefix(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t code_point);

// Lower-cases code point by code point (Unicode's simple mapping); bytes that are not valid
// UTF-8 are kept as they are.
std::string LowerUtf8(std::string_view s);

// The value of a hexadecimal digit of either case, or -1 for any other byte (or -1 itself).
int HexDigitValue(int c);

// Whether a and b are equal once ASCII letters are lower-cased; other bytes compare as they are.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Hands out a file's bytes one at a time, reading a block whenever it runs dry and never
// before, so a reader that stops early has taken nothing of the file beyond that block.
class ByteReader {
 public:
  ByteReader(File& file, size_t block_size) : file_(file), block_(block_size) {}

  // The next byte without taking it; -1 at the end of the file and, once the bytes that came
  // with it are taken, after a read error.
  int Peek() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(block_[pos_]);
  }
  // Takes the byte Peek showed.
  void Skip() {
    ++pos_;
    ++offset_;
  }

  // Bytes taken so far.
  uint64_t offset() const { return offset_; }
  // Bytes read from the file so far, taken or not.
  uint64_t bytes_read() const { return bytes_read_; }
  // The file's read error, set as soon as a read returns it.
  const Error& error() const { return error_; }

 private:
  bool Fill();

  File& file_;
  std::vector<char> block_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;
  uint64_t bytes_read_ = 0;
  bool eof_ = false;
  Error error_;
};

}  // namespace utils
