// The YAML 1.1 resolution of plain scalars: null words, booleans, integers, floats.
#include "agent/yaml11.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <system_error>

#include "utils/base/text.h"

namespace agent::yaml11 {

bool IsNullWord(std::string_view v) {
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::optional<bool> BoolWord(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

namespace {

enum class IntForm { kNotInteger, kOutOfRange, kValue };

// An optional sign, then 0x/0o/0b and digits of that base, "0" and octal digits, or decimal
// digits. Anything else is not an integer in these notations.
IntForm ParseIntNotation(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return IntForm::kNotInteger;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // A digit that does not belong to the base makes it no integer at all, also after an
  // overflow, which from_chars reports only after it has read every digit.
  if (end != s.data() + s.size()) return IntForm::kNotInteger;
  if (ec == std::errc::result_out_of_range) return IntForm::kOutOfRange;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMaxPositive) return IntForm::kOutOfRange;
    out = static_cast<int64_t>(magnitude);
  } else {
    // Below the smallest int64 there is nothing sensible to store: refused like values above
    // the largest.
    if (magnitude > kMaxPositive + 1) return IntForm::kOutOfRange;
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  return IntForm::kValue;
}

// The decimal floating-point form: optional sign, digits with an optional fraction or a
// fraction alone, optional exponent. Stores the value truncated toward zero when it lies in
// [-2^63, 2^63); values outside (2^63 itself, and anything below -2^63) are refused rather
// than clamped, since a clamped number would be silently wrong.
IntForm ParseDecimalFloat(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t int_start = i;
  while (i < s.size() && utils::IsAsciiDigit(s[i])) ++i;
  size_t int_len = i - int_start;
  size_t frac_start = i;
  size_t frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    frac_start = ++i;
    while (i < s.size() && utils::IsAsciiDigit(s[i])) ++i;
    frac_len = i - frac_start;
  }
  if (int_len == 0 && frac_len == 0) return IntForm::kNotInteger;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t exp_start = i;
    while (i < s.size() && utils::IsAsciiDigit(s[i])) {
      // Saturate: anything this large is far out of range either way.
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
      ++i;
    }
    if (i == exp_start) return IntForm::kNotInteger;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return IntForm::kNotInteger;

  // Decimal order of magnitude of the leading significant digit decides the easy cases
  // before any conversion, so the conversion below never overflows or underflows.
  int64_t order = 0;
  bool zero = true;
  for (size_t k = 0; k < int_len; ++k) {
    if (s[int_start + k] != '0') {
      order = static_cast<int64_t>(int_len - k) - 1;
      zero = false;
      break;
    }
  }
  if (zero) {
    for (size_t k = 0; k < frac_len; ++k) {
      if (s[frac_start + k] != '0') {
        order = -static_cast<int64_t>(k) - 1;
        zero = false;
        break;
      }
    }
  }
  if (zero) {
    out = 0;
    return IntForm::kValue;
  }
  order += exponent;
  if (order < 0) {
    out = 0;  // |value| < 1
    return IntForm::kValue;
  }
  if (order >= 19) return IntForm::kOutOfRange;  // |value| >= 1e19 > 2^63

  // from_chars takes no "+"; the sign was read above. fast_float's rather than the standard
  // library's: the C++ runtime the release build links has no floating-point from_chars.
  std::string_view digits = s.substr(int_start);
  double value = 0;
  auto [end, ec] = fast_float::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return IntForm::kNotInteger;
  if (negative) value = -value;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63 || value < -kTwo63) return IntForm::kOutOfRange;
  out = static_cast<int64_t>(value);
  return IntForm::kValue;
}

}  // namespace

std::optional<int64_t> Integer(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t out = 0;
  if (utils::IsAsciiDigit(v[0]) || v[0] == '+' || v[0] == '-') {
    std::string s;
    s.reserve(v.size());
    for (char c : v) {
      if (c != '_') s += c;
    }
    switch (ParseIntNotation(s, out)) {
      case IntForm::kValue:
        return out;
      case IntForm::kOutOfRange:
        return std::nullopt;
      case IntForm::kNotInteger:
        break;
    }
    if (ParseDecimalFloat(s, out) == IntForm::kValue) return out;
    return std::nullopt;
  }
  // ".5" and the like. The forms of infinity and not-a-number fail the decimal form and so
  // are no integer, as they must not be.
  if (v[0] == '.' && ParseDecimalFloat(v, out) == IntForm::kValue) return out;
  return std::nullopt;
}

}  // namespace agent::yaml11
