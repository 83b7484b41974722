// Tests of the YAML 1.1 resolution of plain scalars.
#include "agent/yaml11.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace agent::yaml11 {
namespace {

// Integer is checked as a full round of notations, signs, limits and malformed text. The leading
// zero is the least obvious rule: "010" is octal and gives 8, while "019" and "08" hold a digit
// octal lacks and come out as decimal 19 and 8.
TEST(Yaml11Test, IntegerNotations) {
  struct Case {
    const char* value;
    // Optional, because 0 is a real result: "00", "-0", ".5" and "1e-400" want 0, which must stay
    // distinct from text that is no integer.
    std::optional<int64_t> want;  // nullopt: not an integer
  };
  // Floating-point forms are cut toward zero, so "1.9" gives 1 and "-1.9" gives -1, and
  // underscores are dropped first: "1_0.5e1" is 10.5 times 10, hence 105. -2^63 is exactly a
  // double and fits, whereas 2^63 is one above INT64_MAX.
  const Case cases[] = {
      {"1_000", 1000},
      {"0x1F", 31},
      {"0X1f", 31},
      {"010", 8},
      {"0o10", 8},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"-0x10", -16},
      {"-0b101", -5},
      {"+12", 12},
      {"-010", -8},
      {"00", 0},
      {"-0", 0},
      {"1.9", 1},
      {"-1.9", -1},
      {"2e3", 2000},
      {"2.5E+1", 25},
      {"1_0.5e1", 105},
      {"5.", 5},
      {".5", 0},
      {"-.5", 0},
      {"+.5e1", 5},
      {"019", 19},
      {"08", 8},
      {"1e-400", 0},
      {"9223372036854775807", INT64_MAX},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
      {"-9223372036854775808.0", INT64_MIN},
      {"9223372036854774784.0", 9223372036854774784},  // the largest double below 2^63
      // Out of range: above the largest int64 as the notations require, and, by choice,
      // below the smallest and 2^63 itself as a floating-point value.
      {"9223372036854775808", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"9.3e18", std::nullopt},
      {"-1e19", std::nullopt},
      {"1e400", std::nullopt},
      // A digit outside the base makes it no integer, also after an overflow.
      {"0x1FFFFFFFFFFFFFFFFFFFFFFg", std::nullopt},
      {".nan", std::nullopt},
      {".NaN", std::nullopt},
      {".NAN", std::nullopt},
      {".inf", std::nullopt},
      {".Inf", std::nullopt},
      {"+.INF", std::nullopt},
      {"-.inf", std::nullopt},
      {"abc", std::nullopt},
      {"true", std::nullopt},
      {"0x", std::nullopt},
      {"0x-5", std::nullopt},
      {"--5", std::nullopt},
      {"0b102", std::nullopt},
      {"0x1.8p3", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1:30", std::nullopt},
      {"2001-12-14", std::nullopt},
      {"_1", std::nullopt},
      {"._5", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"nULL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Compares whole optionals, so a number where nullopt is wanted fails too, and a failing row
    // doesn't stop the later ones.
    EXPECT_EQ(Integer(c.value), c.want);
  }
}

TEST(Yaml11Test, BooleanWords) {
  struct Case {
    const char* value;
    // Three outcomes are needed: "off" wants false, but "0" wants nullopt, and a plain bool would
    // merge them.
    std::optional<bool> want;  // nullopt: not a boolean
  };
  // Each accepted word appears in lower case, capitalised and in upper case; those are the only
  // spellings that count.
  const Case cases[] = {
      {"y", true},
      {"Y", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"n", false},
      {"N", false},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      // Other mixes of case, numbers, other words and null words are none.
      {"tRUE", std::nullopt},
      {"yES", std::nullopt},
      {"oN", std::nullopt},
      {"fALSE", std::nullopt},
      {"nO", std::nullopt},
      {"oFF", std::nullopt},
      {"0", std::nullopt},
      {"1", std::nullopt},
      {"t", std::nullopt},
      {"enabled", std::nullopt},
      {"~", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(BoolWord(c.value), c.want);
  }
}

TEST(Yaml11Test, NullWords) {
  // The empty string counts as null here, while the tables above want nullopt for it from both
  // Integer and BoolWord.
  for (const char* word : {"", "~", "null", "Null", "NULL"}) {
    EXPECT_TRUE(IsNullWord(word)) << word;
  }
  // Matching is exact: surrounding space isn't trimmed, so " " and "null " are not null words.
  for (const char* word : {"nULL", "NuLL", "none", "0", "~~", " ", "null "}) {
    EXPECT_FALSE(IsNullWord(word)) << word;
  }
}

}  // namespace
}  // namespace agent::yaml11
