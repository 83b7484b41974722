// Taking a failure report's message apart, as the end-to-end tests read every report: a
// parser that took a cut stream for a whole one, or misplaced a piece, would pass reports
// that are wrong.
#include "support/report_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using testing_support::LeftOutLine;
using testing_support::ParseReportedStream;
using testing_support::ParseReportMessage;

// The command comes back as the text it had in the message, brackets and quotes included, and the
// code as a signed number. The message ends in a line feed of its own that belongs to no stream:
// "Stderr: oops\n\n" gives "oops\n", and "Stderr: \n" gives an empty stream.
TEST(ParseReportMessage, TakesTheCommandTheCodeAndBothStreams) {
  using testing_support::ReportMessage;
  struct Case {
    const char* name;
    std::string message;
    std::optional<ReportMessage> want;  // nullopt: not laid out as a failure message
  } cases[] = {
      {"both streams",
       "Command [\"/bin/x\" \"a b\"] returned non-zero code 3, \n\t\tStdout: one\ntwo\n,\n\t\t"
       "Stderr: oops\n\n",
       ReportMessage{"[\"/bin/x\" \"a b\"]", 3, "one\ntwo\n", "oops\n"}},
      {"empty streams",
       "Command [\"x\"] returned non-zero code 255, \n\t\tStdout: ,\n\t\tStderr: \n",
       ReportMessage{"[\"x\"]", 255, "", ""}},
      {"a negative code",
       "Command [\"x\"] returned non-zero code -1, \n\t\tStdout: o,\n\t\tStderr: e\n",
       ReportMessage{"[\"x\"]", -1, "o", "e"}},
      // Split where a separator first occurs, as the parser says.
      {"standard error's separator in standard error",
       "Command [\"x\"] returned non-zero code 1, \n\t\tStdout: o,\n\t\tStderr: e,\n\t\tStderr: "
       "f\n",
       ReportMessage{"[\"x\"]", 1, "o", "e,\n\t\tStderr: f"}},
      {"no final line feed",
       "Command [\"x\"] returned non-zero code 1, \n\t\tStdout: o,\n\t\tStderr: e", std::nullopt},
      {"no code", "Command [\"x\"] returned non-zero code , \n\t\tStdout: o,\n\t\tStderr: e\n",
       std::nullopt},
      {"no standard error", "Command [\"x\"] returned non-zero code 1, \n\t\tStdout: o\n",
       std::nullopt},
      {"no blank after the code's comma",
       "Command [\"x\"] returned non-zero code 1,\n\t\tStdout: o,\n\t\tStderr: e\n", std::nullopt},
      {"another text", "something else\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ReportMessage> got = ParseReportMessage(c.message);
    // Leaves the whole test on a mismatch, since the checks below read through both optionals.
    // Past it, a parsed message means an expected one too, so the one test of got covers c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->command, c.want->command);
    EXPECT_EQ(got->code, c.want->code);
    EXPECT_EQ(got->out, c.want->out);
    EXPECT_EQ(got->err, c.want->err);
  }
}

// A whole stream comes back in beginning, with end empty and no count. In a cut one the line feeds
// on both sides of the notice belong to the notice: "a\n[... 5 bytes left out ...]\nb" gives "a",
// 5 and "b". A notice that lacks either line feed, or whose count is not plain digits, is taken as
// stream text.
TEST(ParseReportedStream, TellsAWholeStreamFromACutOne) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt stands for a whole stream. The count needs 64 bits: 123456789012 in the "cut" row is
    // beyond what 32 bits hold.
    std::optional<uint64_t> left_out;
    std::string beginning, end;
  } cases[] = {
      {"whole", "a\nb\n", std::nullopt, "a\nb\n", ""},
      {"empty", "", std::nullopt, "", ""},
      {"cut", "head\n" + LeftOutLine(123456789012) + "tail\n", 123456789012, "head\n", "tail\n"},
      {"cut after a beginning without a line feed", "he" + LeftOutLine(7) + "il", 7, "he", "il"},
      {"the line as it is written", "a\n[... 5 bytes left out ...]\nb", 5, "a", "b"},
      {"a count that is no number", "a\n[... many bytes left out ...]\nb", std::nullopt,
       "a\n[... many bytes left out ...]\nb", ""},
      {"a signed count", "a\n[... +5 bytes left out ...]\nb", std::nullopt,
       "a\n[... +5 bytes left out ...]\nb", ""},
      {"no line feed after the line", "a\n[... 5 bytes left out ...]b", std::nullopt,
       "a\n[... 5 bytes left out ...]b", ""},
      {"no line feed before the line", "a[... 5 bytes left out ...]\nb", std::nullopt,
       "a[... 5 bytes left out ...]\nb", ""},
      {"a lookalike before the line", "a\n[... x\n[... 9 bytes left out ...]\nb", 9, "a\n[... x",
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ReportedStream got = ParseReportedStream(c.text);
    EXPECT_EQ(got.left_out, c.left_out);
    // In the lookalike row "[... x" has to stay in beginning: a search that settled for the first
    // "\n[... " would find no number there and take the stream for a whole one.
    EXPECT_EQ(got.beginning, c.beginning);
    EXPECT_EQ(got.end, c.end);
  }
}

}  // namespace
