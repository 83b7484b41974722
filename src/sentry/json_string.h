#pragma once

// Texts as JSON string literals, the way every event text is written: bytes that are not part
// of valid UTF-8 become U+FFFD, one per byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace sentry {

// s with every byte that is not part of a valid UTF-8 sequence (overlong forms, surrogates
// and code points above U+10FFFF included) replaced by U+FFFD, one per byte.
std::string ValidUtf8(std::string_view s);

// The size of s as a JSON string literal (quotes included) after the replacement above.
size_t JsonStringSize(std::string_view s);
// Writes that literal to out, which must have room for JsonStringSize(s) bytes; returns the
// end of what was written.
char* WriteJsonString(std::string_view s, char* out);

// What the whole-text and the streamed encoders share.
namespace json_string {

inline constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

// The length of the valid UTF-8 sequence that starts at p, or 0 when the byte at p does not
// start one: overlong forms, UTF-16 surrogates and code points above U+10FFFF are not valid.
size_t SequenceLength(const unsigned char* p, size_t n);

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
