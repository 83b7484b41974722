// Text helpers the components share: UTF-8 by utf8proc's rules, the replacement character,
// decimal and hexadecimal digits, ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// U+FFFD in UTF-8, what an invalid byte is replaced with.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Whether c is an ASCII decimal digit (c may be -1, as at the end of input).
inline bool IsAsciiDigit(int c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case, or -1 for any other byte (or -1 itself).
int HexDigitValue(int c);

// Whether a and b are equal once ASCII letters are lower-cased; other bytes compare as they are.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace utils
