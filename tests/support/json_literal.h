// Whole texts as JSON string literals, encoded in one pass of their own: what the event's
// streamed encoder (sentry::JsonEscaper) must give, piece by piece, for the same text.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "sentry/ascii.h"
#include "sentry/json_string.h"

namespace testing_support {

using sentry::ascii::kHexDigits;
using sentry::json_string::EncodedUnit;
using sentry::json_string::IsPlainAscii;
using sentry::json_string::kReplacement;
using sentry::json_string::SequenceLength;
using sentry::json_string::ShortEscape;

// The size of s as a JSON string literal, quotes included, with one U+FFFD for each byte
// that is not part of valid UTF-8.
inline size_t JsonStringSize(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t size = 2;
  for (size_t i = 0, len = 0; i < s.size(); i += len)
    size += EncodedUnit(p + i, s.size() - i, &len);
  return size;
}

// Writes that literal to out, which must have room for JsonStringSize(s) bytes; returns the
// end of what was written.
inline char* WriteJsonString(std::string_view s, char* out) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  *out++ = '"';
  for (size_t i = 0; i < n;) {
    // Copy runs of plain bytes at once: that is nearly all of a command's output.
    size_t run = i;
    while (run < n && IsPlainAscii(p[run])) ++run;
    if (run > i) {
      std::memcpy(out, p + i, run - i);
      out += run - i;
      i = run;
      continue;
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      *out++ = '\\';
      if (char e = ShortEscape(b)) {
        *out++ = e;
      } else {
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHexDigits[b >> 4];
        *out++ = kHexDigits[b & 0xf];
      }
      ++i;
    } else if (size_t len = SequenceLength(p + i, n - i)) {
      std::memcpy(out, p + i, len);
      out += len;
      i += len;
    } else {
      std::memcpy(out, kReplacement, 3);
      out += 3;
      ++i;
    }
  }
  *out++ = '"';
  return out;
}

}  // namespace testing_support
