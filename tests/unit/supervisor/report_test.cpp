// Tests of the failure report: when it is sent and what its message holds.
#include "supervisor/report.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/event_json.h"
#include "support/string_writer.h"

namespace supervisor {
namespace {

using namespace std::string_literals;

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
  std::vector<std::string> messages;
  std::string CaptureMessage(sentry::Message message) override {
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
  EXPECT_EQ(ReportErrorCommand(hub, cmd, out, err).Run(), 0);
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
    EXPECT_EQ(ReportErrorCommand(hub, cmd, out, err).Run(), c.code);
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
  EXPECT_EQ(ReportErrorCommand(hub, cmd, out, err).Run(), 1);
  EXPECT_TRUE(cmd.write_error);
  ASSERT_EQ(hub.messages.size(), 1u);
  EXPECT_NE(hub.messages[0].find("Stdout: kept,"), std::string::npos);
}

}  // namespace
}  // namespace supervisor
