// ASCII helpers for the library's own parsers and encoders; not part of its interface. The
// library keeps its own copies rather than use the program's utils, so that it stays
// independent of the rest of the program.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace sentry::ascii {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit (IsHexDigit), in either case.
inline int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Lowers ASCII letters only: schemes and host names ignore case byte by byte, whatever the
// locale says.
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A decimal number of digits only, at most max: no sign, blank or prefix, which from_chars
// alone would let through ("-0") or stop at.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s, T max) {
  if (!AllDigits(s)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace sentry::ascii
