// Tests of the quoted form of texts and lists.
#include "utils/base/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(QuoteList, QuotesEachTextTheWayItReadsBack) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"ls", "-l"}, R"(["ls" "-l"])"},
      {{"ls"}, R"(["ls"])"},
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"a b"}, R"(["a b"])"},
      {{"\t"}, R"(["\t"])"},
      {{"\a\b\f\n\r\v"}, R"(["\a\b\f\n\r\v"])"},
      {{std::string("\x00\x1b", 2)}, R"(["\x00\x1b"])"},
      {{"\xff"}, R"(["\xff"])"},
      {{"\x7f"}, R"(["\u007f"])"},
      {{"\u00a0"}, R"(["\u00a0"])"},
      {{"\u00ad"}, R"(["\u00ad"])"},
      {{"\u00e9\u00a1\u00ff"}, "[\"\u00e9\u00a1\u00ff\"]"},
      {{"\U00010400"}, "[\"\U00010400\"]"},   // a letter outside the BMP
      {{"\u200b"}, R"(["\u200b"])"},          // a format character
      {{"\U000e0001"}, R"(["\U000e0001"])"},  // a format character outside the BMP
      {{"\u2028"}, R"(["\u2028"])"},          // a line separator
      {{"say \"hi\"\\"}, R"(["say \"hi\"\\"])"},
      {{"\xe2\x82"
        "A"},
       R"(["\xe2\x82A"])"},                       // a cut-off sequence: each byte escaped
      {{"\xed\xa0\x80"}, R"(["\xed\xa0\x80"])"},  // an encoded surrogate is not UTF-8
      {{"\xc0\xaf"}, R"(["\xc0\xaf"])"},          // an overlong form neither
      {{"%s", "%d"}, R"(["%s" "%d"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(utils::QuoteList(c.in), c.want);
  }
}

}  // namespace
