// UTF-8 decoding, digits and ASCII case.
#include "utils/base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

namespace utils {

Utf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  utf8proc_int32_t c = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &c);
  if (n <= 0) return {};
  return {static_cast<char32_t>(c), static_cast<size_t>(n)};
}

bool IsUtf8Prefix(std::string_view s) {
  if (s.empty()) return false;
  auto want = utf8proc_utf8class[static_cast<unsigned char>(s[0])];
  if (want <= 0 || s.size() > static_cast<size_t>(want)) return false;
  // The bytes still missing are continuation bytes. Only the second byte's range is ever
  // narrower than 0x80..0xBF, and each of its ranges holds 0x80 or 0xBF, so completing the
  // prefix with one of the two gives a valid sequence when any completion does.
  for (char fill : {'\x80', '\xBF'}) {
    char seq[4];
    std::fill(std::copy(s.begin(), s.end(), seq), seq + want, fill);
    if (DecodeUtf8(std::string_view(seq, static_cast<size_t>(want))).length > 0) return true;
  }
  return false;
}

void AppendUtf8(std::string& out, char32_t code_point) {
  utf8proc_uint8_t enc[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), enc);
  out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(n));
}

std::string LowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Utf8Char c = DecodeUtf8(s);
    if (c.length == 0) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    AppendUtf8(
        out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.code_point))));
    s.remove_prefix(c.length);
  }
  return out;
}

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace utils
