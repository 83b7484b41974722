// Tests of the failure report: when it is sent, what its message holds, and how it fits.
#include "supervisor/report.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <regex>

#include "sentry/json_string.h"
#include "support/event_json.h"
#include "support/string_writer.h"

namespace supervisor {
namespace {

using namespace std::string_literals;

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
constexpr size_t kCopyBytes = 1 << 20;

class FakeCommand final : public Command {
 public:
  std::string out, err;
  ExecResult result;
  ExecResult Execute(utils::Writer& o, utils::Writer& e) override {
    // Written in pieces, as a child's output arrives.
    for (size_t i = 0; i < out.size(); i += 5) o.Write(std::string_view(out).substr(i, 5));
    for (size_t i = 0; i < err.size(); i += 7) e.Write(std::string_view(err).substr(i, 7));
    return result;
  }
  std::string String() const override { return R"(["prog" "a b"])"; }
};

class FakeHub final : public Hub {
 public:
  uint64_t room = kNoLimit;
  std::vector<std::string> messages;
  std::string CaptureMessage(const sentry::MessageMaker& make) override {
    sentry::Message message = make(room);
    messages.push_back(testing_support::MessageText(message));
    return "id";
  }
};

using testing_support::StringWriter;

TEST(ReportErrorCommand, ASucceedingCommandPassesOutputThroughAndReportsNothing) {
  FakeCommand cmd;
  cmd.out = "line one\nline two\n";
  cmd.err = "warning\n";
  FakeHub hub;
  StringWriter out, err;
  EXPECT_EQ(ReportErrorCommand(hub, cmd, out, err, kCopyBytes).Run(), 0);
  EXPECT_TRUE(hub.messages.empty());
  EXPECT_EQ(out.got, cmd.out);
  EXPECT_EQ(err.got, cmd.err);
}

TEST(ReportErrorCommand, AFailureIsReportedWithTheWholeOutputVerbatim) {
  struct Case {
    const char* name;
    std::string out, err;
    int code;
    std::string want;
  } cases[] = {
      {"no output", "", "", 1,
       "Command [\"prog\" \"a b\"] returned non-zero code 1, \n\t\tStdout: ,\n\t\tStderr: \n"},
      {"stderr line", "", "failed badly\n", 3,
       "Command [\"prog\" \"a b\"] returned non-zero code 3, \n\t\tStdout: ,\n\t\tStderr: "
       "failed badly\n\n"},
      {"both, awkward bytes", "%s %d\0\xff\n"s, "%!\n", 137,
       "Command [\"prog\" \"a b\"] returned non-zero code 137, \n\t\tStdout: %s %d\0\xff\n,\n"
       "\t\tStderr: %!\n\n"s},
      {"negative code", "x", "y", -1,
       "Command [\"prog\" \"a b\"] returned non-zero code -1, \n\t\tStdout: x,\n\t\tStderr: y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommand cmd;
    cmd.out = c.out;
    cmd.err = c.err;
    cmd.result = {c.code, utils::Error(utils::ErrorKind::kExit, "exit")};
    FakeHub hub;
    StringWriter out, err;
    EXPECT_EQ(ReportErrorCommand(hub, cmd, out, err, kCopyBytes).Run(), c.code);
    ASSERT_EQ(hub.messages.size(), 1u);
    EXPECT_EQ(hub.messages[0], c.want);
    EXPECT_EQ(out.got, c.out);
    EXPECT_EQ(err.got, c.err);
  }
}

TEST(ReportErrorCommand, TheCopyKeepsWhatTheRealStreamRefused) {
  class FullWriter final : public utils::Writer {
   public:
    utils::Error Write(std::string_view) override {
      return utils::Error(utils::ErrorKind::kOther, "no space");
    }
  };
  class FailOnWrite final : public Command {
   public:
    ExecResult Execute(utils::Writer& o, utils::Writer&) override {
      write_error = o.Write("kept");
      return {1, write_error};
    }
    std::string String() const override { return "[\"x\"]"; }
    utils::Error write_error;
  };
  FailOnWrite cmd;
  FakeHub hub;
  FullWriter out;
  StringWriter err;
  EXPECT_EQ(ReportErrorCommand(hub, cmd, out, err, kCopyBytes).Run(), 1);
  EXPECT_TRUE(cmd.write_error);
  ASSERT_EQ(hub.messages.size(), 1u);
  EXPECT_NE(hub.messages[0].find("Stdout: kept,"), std::string::npos);
}

// What a message takes in the event's JSON string.
uint64_t Encoded(const std::string& text) { return testing_support::JsonStringSize(text) - 2; }

// One stream as a message shows it: whole, or a beginning, a count and an end.
struct Shown {
  std::string begin, end;
  std::optional<uint64_t> left_out;
};

Shown ParseStream(const std::string& text) {
  static const std::regex marker(R"(\n\[\.\.\. (\d+) bytes left out \.\.\.\]\n)");
  std::smatch m;
  if (!std::regex_search(text, m, marker)) return {text, "", std::nullopt};
  return {m.prefix(), m.suffix(), std::stoull(m[1])};
}

// The command line and the two streams of a message; fails the test when the layout is not
// the report's.
struct Parsed {
  std::string command;
  Shown out, err;
};

Parsed Parse(const std::string& msg) {
  const std::string code = " returned non-zero code 1, \n\t\tStdout: ";
  const std::string middle = ",\n\t\tStderr: ";
  size_t a = msg.find(code), b = msg.rfind(middle);
  if (msg.rfind("Command ", 0) != 0 || a == std::string::npos || b == std::string::npos ||
      msg.back() != '\n') {
    ADD_FAILURE() << "not the report's layout: " << msg.substr(0, 200);
    return {};
  }
  return {msg.substr(8, a - 8), ParseStream(msg.substr(a + code.size(), b - a - code.size())),
          ParseStream(msg.substr(b + middle.size(), msg.size() - 1 - b - middle.size()))};
}

// A stream shown whole is the stream; one shown cut is its beginning, the exact count of what
// is left out and its end, the end the larger part.
void ExpectShows(const Shown& shown, const std::string& stream, bool whole) {
  if (whole) {
    EXPECT_FALSE(shown.left_out) << "cut though it fits";
    EXPECT_TRUE(shown.begin == stream) << shown.begin.size() << " of " << stream.size();
    return;
  }
  ASSERT_TRUE(shown.left_out) << "whole though it does not fit: " << shown.begin.size();
  EXPECT_EQ(shown.begin.size() + *shown.left_out + shown.end.size(), stream.size());
  EXPECT_TRUE(stream.compare(0, shown.begin.size(), shown.begin) == 0) << "not its beginning";
  EXPECT_TRUE(stream.size() >= shown.end.size() &&
              stream.compare(stream.size() - shown.end.size(), shown.end.size(), shown.end) == 0)
      << "not its end";
  EXPECT_GT(shown.end.size(), shown.begin.size());
  EXPECT_GT(shown.begin.size(), 0u);
}

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

std::string Numbered(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(i) + " of the output\n";
  s.resize(bytes);
  return s;
}

// The message never takes more than its room; what fits is whole, and what does not is cut
// into a beginning and an end with the exact count between them, sharing the room so that a
// short stream stays whole.
TEST(FormatFailureMessage, FitsItsRoomAndCutsOnlyWhatDoesNotFit) {
  const std::string command = R"(["prog" "a b"])";
  const std::string small_err = "error: the disk is full\n";
  const std::string out_64k = Numbered(64 << 10);
  // What the message takes around its streams.
  const uint64_t fixed =
      Encoded("Command " + command + " returned non-zero code 1, \n\t\tStdout: ,\n\t\tStderr: \n");
  const uint64_t whole_size = fixed + Encoded(out_64k) + Encoded(small_err);
  struct Case {
    const char* name;
    std::string out, err;
    uint64_t room;
    bool out_whole, err_whole;
    size_t copy = kCopyBytes;
  } cases[] = {
      {"one byte below the room", out_64k, small_err, whole_size + 1, true, true},
      {"exactly at the room", out_64k, small_err, whole_size, true, true},
      {"one byte over", out_64k, small_err, whole_size - 1, false, true},
      {"binary output whose encoding passes the room", std::string(20000, '\x01'), small_err,
       fixed + 100000, false, true},
      {"invalid UTF-8, three bytes each", std::string(40000, '\xff'), "", fixed + 100000, false,
       true},
      {"a short stream beside a long one", Numbered(300000), std::string(100, 'e'), 50000, false,
       true},
      {"the same, the other way round", std::string(100, 'o'), Numbered(300000), 50000, true,
       false},
      {"both long", Numbered(300000), Numbered(200000), 50000, false, false},
      {"a stream longer than its copy", Numbered(3 << 20), small_err, 300000, false, true},
      {"both longer than their copies", Numbered(3 << 20), Numbered(2 << 20), 300000, false, false},
      {"copies smaller than the room", Numbered(200000), Numbered(200000), 1 << 20, false, false,
       64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::CaptureBuffer out(c.copy), err(c.copy);
    ASSERT_FALSE(out.Write(c.out));
    ASSERT_FALSE(err.Write(c.err));
    out.Settle();
    err.Settle();
    std::string msg =
        testing_support::MessageText(FormatFailureMessage(command, 1, out, err, c.room));
    EXPECT_LE(Encoded(msg), c.room);
    Parsed p = Parse(msg);
    EXPECT_EQ(p.command, command);
    {
      SCOPED_TRACE("stdout");
      ExpectShows(p.out, c.out, c.out_whole);
    }
    {
      SCOPED_TRACE("stderr");
      ExpectShows(p.err, c.err, c.err_whole);
    }
    // The room is used, not wasted: what is left of it is less than a line's slack for each
    // cut stream, and the marker.
    if ((!c.out_whole || !c.err_whole) && c.copy == kCopyBytes) {
      EXPECT_GT(Encoded(msg), c.room - 2 * 2 * 4096 - 100);
    }
  }
}

// A cut falls where a UTF-8 sequence begins, and at a line's boundary when one is near, so
// that what is shown reads as the command wrote it.
TEST(FormatFailureMessage, CutsFallBetweenCharactersAndOnLineBoundaries) {
  struct Case {
    const char* name;
    std::string stream;
    bool lines;
  } cases[] = {
      {"two-byte characters", Repeat("\xc3\xa9", 100000), false},
      {"four-byte characters", Repeat("\xf0\x9f\x98\x80", 100000), false},
      {"lines", Numbered(200000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::CaptureBuffer out(kCopyBytes), err(kCopyBytes);
    ASSERT_FALSE(out.Write(c.stream));
    out.Settle();
    err.Settle();
    std::string msg =
        testing_support::MessageText(FormatFailureMessage("[\"x\"]", 1, out, err, 30000));
    Parsed p = Parse(msg);
    ASSERT_TRUE(p.out.left_out);
    EXPECT_EQ(sentry::ValidUtf8(p.out.begin), p.out.begin) << "a character cut at the beginning";
    EXPECT_EQ(sentry::ValidUtf8(p.out.end), p.out.end) << "a character cut at the end";
    if (c.lines) {
      EXPECT_EQ(p.out.begin.back(), '\n');
      EXPECT_EQ(p.out.end.rfind("line ", 0), 0u) << p.out.end.substr(0, 40);
    }
  }
}

// A command line longer than the room (the kernel takes megabytes of arguments) is cut too,
// and the message still fits with its layout and both streams in it.
TEST(FormatFailureMessage, ACommandLineLongerThanTheRoomIsCutToo) {
  std::string command = "[\"prog\" \"" + std::string(200000, 'a') + "\"]";
  utils::CaptureBuffer out(kCopyBytes), err(kCopyBytes);
  ASSERT_FALSE(out.Write("the output\n"));
  out.Settle();
  err.Settle();
  std::string msg = testing_support::MessageText(FormatFailureMessage(command, 1, out, err, 20000));
  EXPECT_LE(Encoded(msg), 20000u);
  Parsed p = Parse(msg);
  EXPECT_EQ(p.out.begin, "the output\n");
  EXPECT_NE(p.command.find("bytes left out"), std::string::npos);
  EXPECT_EQ(p.command.rfind("[\"prog\" \"aaa", 0), 0u);
}

}  // namespace
}  // namespace supervisor
