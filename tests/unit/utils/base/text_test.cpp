// Tests of the text helpers: UTF-8, digits and ASCII case.
#include "utils/base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace utils {
namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(TextTest, DecodeUtf8) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    size_t length;  // 0: no valid sequence at the start
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"a\xFF", 'a', 1},          // only the first sequence counts
      {"\xC3\xA4\xFF", 0xE4, 2},  // whatever follows it
      {"", 0, 0},
      // Overlong forms.
      {"\xC0\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      // UTF-16 surrogates.
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xF8\x88\x80\x80\x80", 0, 0},
      // Stray continuation bytes and bytes that begin nothing.
      {"\x80", 0, 0},
      {"\xBF", 0, 0},
      {"\xFE", 0, 0},
      {"\xFF", 0, 0},
      // Cut short, or a continuation byte missing.
      {"\xC2", 0, 0},
      {"\xE0\xA0", 0, 0},
      {"\xF0\x90\x80", 0, 0},
      {"\xC2\x41", 0, 0},
      {"\xE1\x80\xC0", 0, 0},
      {"\xF1\x80\x80\x7F", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    Utf8Char got = DecodeUtf8(c.bytes);
    EXPECT_EQ(got.length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(got.code_point, c.code_point);
    }
  }
}

TEST(TextTest, IsUtf8Prefix) {
  struct Case {
    std::string bytes;
    bool want;
  };
  const Case cases[] = {
      {"a", true},
      {"\xC2", true},
      {"\xC2\x80", true},
      {"\xE0", true},
      {"\xE0\xA0", true},
      {"\xED", true},
      {"\xED\x9F", true},
      {"\xEF\xBF", true},
      {"\xF0", true},
      {"\xF0\x90", true},
      {"\xF0\x90\x80", true},
      {"\xF4", true},
      {"\xF4\x8F\xBF", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"", false},
      {"\x80", false},
      {"\xBF", false},
      {"\xC0", false},
      {"\xC1", false},
      {"\xE0\x9F", false},  // overlong whatever follows
      {"\xED\xA0", false},  // a surrogate whatever follows
      {"\xF0\x8F", false},
      {"\xF4\x90", false},  // beyond U+10FFFF
      {"\xF5", false},
      {"\xF7", false},
      {"\xF8", false},
      {"\xFF", false},
      {"\xC2\x41", false},
      {"\xE1\x80\x41", false},
      {"ab", false},  // longer than one sequence
      {"\xC2\x80\x80", false},
      {"\xF0\x90\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUtf8Prefix(c.bytes), c.want) << Hex(c.bytes);
  }
}

// Every two-byte start against the definition: some continuation bytes make it whole.
TEST(TextTest, IsUtf8PrefixAgreesWithDecodingForEveryTwoBytes) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      std::string prefix = {static_cast<char>(lead), static_cast<char>(second)};
      bool completes = DecodeUtf8(prefix).length == 2;
      for (int rest = 0x80; rest <= 0xBF && !completes; ++rest) {
        std::string three = prefix + static_cast<char>(rest);
        completes = DecodeUtf8(three).length == 3 || DecodeUtf8(three + '\x80').length == 4;
      }
      EXPECT_EQ(IsUtf8Prefix(prefix), completes) << Hex(prefix);
    }
  }
}

TEST(TextTest, AppendUtf8) {
  struct Case {
    char32_t code_point;
    std::string want;
  };
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {'a', "a"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE4, "\xC3\xA4"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<uint32_t>(c.code_point);
    Utf8Char back = DecodeUtf8(c.want);
    EXPECT_EQ(back.length, c.want.size());
    EXPECT_EQ(back.code_point, c.code_point);
  }
}

TEST(TextTest, LowerUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"RedHat Enterprise", "redhat enterprise"},
      {"already lower 123", "already lower 123"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xCE\xA3", "\xCF\x83"},                                  // Σ to σ, one code point alone
      {"\xC4\xB0", "i"},                                         // İ: the simple mapping
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      // Bytes that are not valid UTF-8 stay as they are, and the text around them is lowered.
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
      {"\xC3", "\xC3"},
      {"\xC0\x80Z", "\xC0\x80z"},
      {"\xED\xA0\x80X", "\xED\xA0\x80x"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(LowerUtf8(in), want) << Hex(in);
  }
}

TEST(TextTest, HexDigitValue) {
  const std::pair<int, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},   {'F', 15}, {'c', 12},
      {'/', -1}, {':', -1}, {'@', -1}, {'G', -1},  {'`', -1},   {'g', -1}, {'x', -1},
      {' ', -1}, {0, -1},   {-1, -1},  {0xC1, -1}, {0x130, -1},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(HexDigitValue(c), want) << c;
  }
}

TEST(TextTest, EqualsIgnoringAsciiCase) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"id", "id", true},
      {"ID", "id", true},
      {"iD", "Id", true},
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"id", "id ", false},
      {"id", "i", false},
      {"id", "ib", false},
      // Only letters fold: these differ by the same bit as letters of two cases do.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // Non-ASCII bytes are compared as they are.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC4\xB1", "I", false},  // dotless i
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace utils
