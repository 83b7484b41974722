#include "sentry/json_string.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "sentry/ascii.h"

namespace sentry {

namespace json_string {

size_t SequenceLength(const unsigned char* p, size_t n) {
  utf8proc_int32_t code_point;
  utf8proc_ssize_t len =
      utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(std::min<size_t>(n, 4)), &code_point);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

}  // namespace json_string

using ascii::kHexDigits;
using json_string::IsPlainAscii;
using json_string::kReplacement;
using json_string::SequenceLength;
using json_string::ShortEscape;

size_t JsonStringSize(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t size = 2;
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (IsPlainAscii(b)) {
      ++size;
      ++i;
    } else if (b < 0x80) {
      size += ShortEscape(b) ? 2 : 6;
      ++i;
    } else if (size_t len = SequenceLength(p + i, n - i)) {
      size += len;
      i += len;
    } else {
      size += 3;
      ++i;
    }
  }
  return size;
}

char* WriteJsonString(std::string_view s, char* out) {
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

std::string ValidUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (size_t len = SequenceLength(p + i, n - i)) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement, 3);
      ++i;
    }
  }
  return out;
}

}  // namespace sentry
