// An independent UTF-8 reader and writer, the fuzz targets' and tests' oracle.
#pragma once

// UTF-8 as the fuzz targets' oracles read and write it, written from RFC 3629 (table 3-7 of
// the Unicode standard) and deliberately independent of utf8proc, which the code under test
// uses: an oracle built on the same library would share its faults.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_reference {

// The length of the valid UTF-8 sequence at s[i], or 0 when none begins there: shortest
// form only, no UTF-16 surrogates, nothing above U+10FFFF.
inline size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned lead = byte(i);
  if (lead < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead == 0xE0) {
    len = 3, lo = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    len = 3;
  } else if (lead == 0xED) {
    len = 3, hi = 0x9F;
  } else if (lead >= 0xEE && lead <= 0xEF) {
    len = 3;
  } else if (lead == 0xF0) {
    len = 4, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    len = 4;
  } else if (lead == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80, hi = 0xBF;
  }
  return len;
}

inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s with each byte that begins no valid sequence replaced by one U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The code point of the valid sequence of length len at s[i].
inline uint32_t DecodeUtf8At(std::string_view s, size_t i, size_t len) {
  static constexpr unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace fuzz_reference
