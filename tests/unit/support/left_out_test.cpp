// The check of a stream as a report gives it, whole or with bytes left out: texts made up here,
// right and wrong in one way each.
#include "support/left_out.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using testing_support::FindLeftOut;
using testing_support::LeftOutLine;
using testing_support::LeftOutMismatch;

TEST(LeftOutMismatch, AcceptsTheWholeStreamOrItsEndsWithTheExactCount) {
  // A stream of lines, one of which holds text like the line that stands for bytes left out.
  std::string passed;
  for (int i = 0; i < 200; ++i) passed += "line " + std::to_string(i) + "\n";
  passed.insert(300, LeftOutLine(7));
  auto cut = [&](size_t beginning, size_t end, uint64_t count) {
    return passed.substr(0, beginning) + LeftOutLine(count) + passed.substr(passed.size() - end);
  };
  auto left_out = [&](size_t beginning, size_t end) { return passed.size() - beginning - end; };
  struct Case {
    const char* name;
    std::string reported;
    const char* mismatch;  // a piece of the message; nullptr: accepted
  };
  const Case cases[] = {
      {"whole", passed, nullptr},
      {"its ends", cut(100, 400, left_out(100, 400)), nullptr},
      {"its ends, the beginning past the stream's own such line", cut(400, 900, left_out(400, 900)),
       nullptr},
      {"nothing of its beginning", cut(0, 10, left_out(0, 10)), nullptr},
      {"a count one too many", cut(100, 400, left_out(100, 400) + 1), "no line"},
      {"a count one too few", cut(100, 400, left_out(100, 400) - 1), "no line"},
      {"a count with a leading zero",
       passed.substr(0, 100) + "\n[... 0" + std::to_string(left_out(100, 400)) +
           " bytes left out ...]\n" + passed.substr(passed.size() - 400),
       "no line"},
      {"other words",
       passed.substr(0, 100) + "\n[... " + std::to_string(left_out(100, 400)) +
           " bytes left off ...]\n" + passed.substr(passed.size() - 400),
       "no line"},
      {"the line without its line feeds",
       passed.substr(0, 101) + "[... " + std::to_string(left_out(101, 401)) +
           " bytes left out ...]" + passed.substr(passed.size() - 401),
       "no line"},
      {"a beginning not the stream's", "X" + cut(100, 400, left_out(100, 400)).substr(1),
       "beginning differs"},
      {"a byte past the stream's end", cut(100, 400, left_out(100, 400)) + "X", "no line"},
      {"an end no longer than the beginning", cut(400, 400, left_out(400, 400)),
       "not the larger part"},
      {"a line for nothing left out", cut(100, passed.size() - 100, 0), "nothing left out"},
      {"a prefix alone", passed.substr(0, 100), "no line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mismatch = LeftOutMismatch(c.reported, passed);
    if (!c.mismatch) {
      EXPECT_EQ(mismatch, "");
    } else {
      EXPECT_NE(mismatch.find(c.mismatch), std::string::npos) << mismatch;
    }
  }
  // An end of the right size with a byte that differs from the stream's.
  std::string end_differs = cut(100, 400, left_out(100, 400));
  end_differs[end_differs.size() - 200] = 'X';
  EXPECT_NE(LeftOutMismatch(end_differs, passed).find("the end is not"), std::string::npos);
}

TEST(FindLeftOut, TakesTheLineWhoseCountAddsUp) {
  const std::string text = "ab" + LeftOutLine(3) + "cd" + LeftOutLine(10) + "efghij";
  // Read as a stream of 2 + 3 + the rest, the first line is the one.
  const uint64_t first_total = 2 + 3 + (text.size() - 2 - LeftOutLine(3).size());
  std::optional<testing_support::LeftOut> l = FindLeftOut(text, first_total);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->beginning, "ab");
  EXPECT_EQ(l->count, 3u);
  EXPECT_EQ(l->end, "cd" + LeftOutLine(10) + "efghij");
  // Read as one of the rest and 10 more, the second.
  const uint64_t second_total = text.size() - LeftOutLine(10).size() + 10;
  l = FindLeftOut(text, second_total);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->beginning, "ab" + LeftOutLine(3) + "cd");
  EXPECT_EQ(l->count, 10u);
  EXPECT_EQ(l->end, "efghij");
  EXPECT_FALSE(FindLeftOut(text, second_total + 1));
  EXPECT_FALSE(FindLeftOut("no line at all", 14));
}

}  // namespace
