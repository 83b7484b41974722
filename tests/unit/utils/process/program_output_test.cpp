// Tests of running a program for its output, within its time and size bounds.
#include "utils/process/program_output.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/scoped_hook.h"

namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using utils::CollectOutput;
using utils::ErrorKind;
using utils::kOutputSizeLimit;
using utils::kOutputTimeLimit;

using testing_support::AddScript;
using testing_support::EnvGuard;
using testing_support::NoChildrenLeft;
using testing_support::TempDir;

// Collects with the default facility but a short time limit.
utils::ExecCommandFn LimitedTo(milliseconds limit) {
  return [limit](const std::string& program, const std::vector<std::string>& args) {
    return utils::ProgramOutputter(program, args, limit);
  };
}

// Points descriptor 2 at a temporary file for the guard's lifetime, so that anything a
// child writes to our standard error can be read back.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/exec_test_stderr.XXXXXX";
    file_ = ::mkostemp(tmpl, O_CLOEXEC);
    ::unlink(tmpl);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    ::close(file_);
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Contents() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::pread(file_, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0) {
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

TEST(ExecCommandTest, StartsAsTheDefaultFactory) {
  auto* target = utils::ExecCommand.target<decltype(&utils::DefaultExecCommand)>();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, &utils::DefaultExecCommand);
  // The bound the package queries are held to, as the README gives it: a package manager
  // stuck on a locked database holds every command's start back by this much. The end-to-end
  // suite sees the default factory keep it.
  EXPECT_EQ(kOutputTimeLimit, std::chrono::seconds(10));
}

TEST(CollectOutputTest, ReturnsStandardOutputWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"binary bytes",
       {"outhex", "00ff0a0d1b80", "out", "x"},
       std::string("\0\xff\n\r\x1b\x80x", 7)},
      {"no output", {"exit", "0"}, ""},
      {"line breaks kept", {"out", "\n1.0-1\n\n"}, "\n1.0-1\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = CollectOutput(CHILD_HELPER, c.args);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.value, c.want);
  }
  // A whole pipe buffer and more than one read: as much as a program may give.
  auto big = CollectOutput(CHILD_HELPER, {"bulk", std::to_string(kOutputSizeLimit)});
  EXPECT_FALSE(big.error) << big.error.message();
  EXPECT_EQ(big.value.size(), kOutputSizeLimit);
}

TEST(CollectOutputTest, MoreOutputThanTheBoundEndsTheProgramAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto over = CollectOutput(CHILD_HELPER, {"bulk", std::to_string(kOutputSizeLimit + 1)});
  EXPECT_TRUE(over.error);
  EXPECT_TRUE(over.value.empty());
  // A program that writes without end, as a broken package manager might.
  auto endless = CollectOutput("/bin/sh", {"-c", "while :; do echo 1.0-1; done"});
  EXPECT_TRUE(endless.error);
  EXPECT_NE(endless.error.message().find("bytes of output"), std::string::npos)
      << endless.error.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kOutputTimeLimit / 2);
}

TEST(CollectOutputTest, ChildSetting) {
  // argv[0] is the name as given, not the path found along PATH.
  auto name = CollectOutput("sh", {"-c", "printf %s \"$0\""});
  EXPECT_FALSE(name.error) << name.error.message();
  EXPECT_EQ(name.value, "sh");

  auto streams = CollectOutput("sh", {"-c", "readlink /proc/$$/fd/0 /proc/$$/fd/2"});
  EXPECT_FALSE(streams.error) << streams.error.message();
  EXPECT_EQ(streams.value, "/dev/null\n/dev/null\n");

  auto input = CollectOutput(CHILD_HELPER, {"stdin"});
  EXPECT_EQ(input.value, "stdin=0\n");

  auto group = CollectOutput(CHILD_HELPER, {"pgid"});
  EXPECT_FALSE(group.error) << group.error.message();
  EXPECT_THAT(group.value, HasSubstr(" pgid=" + std::to_string(::getpgrp()) + "\n"));
}

TEST(CollectOutputTest, StandardErrorNeverReachesOurs) {
  StderrCapture capture;
  auto r = CollectOutput(CHILD_HELPER, {"err", "leaked to stderr", "out", "ok"});
  auto failed = CollectOutput(CHILD_HELPER, {"err", "leaked on failure", "exit", "2"});
  capture.Restore();
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value, "ok");
  EXPECT_EQ(failed.error.kind(), ErrorKind::kExit);
  EXPECT_THAT(failed.error.message(), testing::Not(HasSubstr("leaked")));
  EXPECT_EQ(capture.Contents(), "");
}

TEST(CollectOutputTest, Failures) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string not_executable = AddScript(dir, "plain", 0644);

  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    ErrorKind kind;
    int wait_status;  // for kExit
    int sys_errno;    // otherwise
  };
  const Case cases[] = {
      {"non-zero exit drops the output",
       CHILD_HELPER,
       {"out", "1.2-3", "exit", "3"},
       ErrorKind::kExit,
       3 << 8,
       0},
      {"killed by a signal",
       CHILD_HELPER,
       {"out", "x", "kill", "15"},
       ErrorKind::kExit,
       SIGTERM,
       0},
      {"not found along PATH", "no-such-program-exec-test", {}, ErrorKind::kNotFound, 0, 0},
      {"missing path", dir.path() + "/absent", {}, ErrorKind::kNotFound, 0, ENOENT},
      {"not executable", not_executable, {}, ErrorKind::kOther, 0, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = CollectOutput(c.program, c.args);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.error.kind(), c.kind) << r.error.message();
    if (c.kind == ErrorKind::kExit) {
      EXPECT_EQ(r.error.wait_status(), c.wait_status);
    } else {
      EXPECT_EQ(r.error.sys_errno(), c.sys_errno) << r.error.message();
    }
  }
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(CollectOutputTest, NoProgramIsStartedWhenNotFound) {
  utils::Result<std::string> r;
  {
    EnvGuard env;
    env.Set("PATH", "");
    r = CollectOutput("sh", {"-c", "true"});
  }
  EXPECT_EQ(r.error.kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(NoChildrenLeft());
}

// The time limit covers a child that never ends, one that closed its output but goes on,
// and one that has ended while something it started still holds the output open.
TEST(CollectOutputTest, TimeLimit) {
  constexpr milliseconds kLimit{300};
  testing_support::ScopedHook guard(utils::ExecCommand, LimitedTo(kLimit));
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"child runs on", CHILD_HELPER, {"out", "early", "sleep", "30000"}},
      {"child closed its output", "sh", {"-c", "exec >&-; exec sleep 30"}},
      {"grandchild holds the output", CHILD_HELPER, {"out", "early", "grandchild", "3000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    auto r = CollectOutput(c.program, c.args);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.error.kind(), ErrorKind::kOther);
    EXPECT_THAT(r.error.message(), HasSubstr("no end within 300 ms"));
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the limit did not end the wait";
    // The child was killed and collected; a grandchild is not ours to collect.
    EXPECT_TRUE(NoChildrenLeft());
  }
}

// A background process that does not hold the output does not hold up the result.
TEST(CollectOutputTest, BackgroundProcessWithoutTheOutput) {
  testing_support::ScopedHook guard(utils::ExecCommand, LimitedTo(std::chrono::seconds(5)));
  auto r = CollectOutput("sh", {"-c", "sleep 30 >/dev/null & echo $!"});
  ASSERT_FALSE(r.error) << r.error.message();
  pid_t background = std::atoi(r.value.c_str());
  ASSERT_GT(background, 0);
  ::kill(background, SIGKILL);
}

TEST(CollectOutputTest, UsesTheBoundFactory) {
  class Fixed final : public utils::Outputter {
   public:
    Fixed(std::string out, utils::Error err) : out_(std::move(out)), err_(std::move(err)) {}
    utils::Result<std::string> Output() override { return {out_, err_}; }

   private:
    std::string out_;
    utils::Error err_;
  };
  std::vector<std::string> calls;
  utils::Result<std::string> next;
  testing_support::ScopedHook guard(
      utils::ExecCommand, [&](const std::string& program, const std::vector<std::string>& args) {
        std::string call = program;
        for (const auto& a : args) call += " " + a;
        calls.push_back(call);
        return std::make_unique<Fixed>(next.value, next.error);
      });

  next = {" 1.0\n", {}};
  auto ok = CollectOutput("prog", {"a", "b c"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.value, " 1.0\n");

  next = {"dropped", utils::Error(ErrorKind::kOther, "boom")};
  auto failed = CollectOutput("prog", {});
  EXPECT_EQ(failed.value, "");
  EXPECT_EQ(failed.error.message(), "boom");
  EXPECT_THAT(calls, testing::ElementsAre("prog a b c", "prog"));
}

TEST(CollectOutputTest, BrokenFactoriesAreErrors) {
  {
    testing_support::ScopedHook guard(utils::ExecCommand, utils::ExecCommandFn());
    EXPECT_TRUE(CollectOutput("sh", {}).error);
  }
  {
    testing_support::ScopedHook guard(utils::ExecCommand,
                                      [](const std::string&, const std::vector<std::string>&) {
                                        return std::unique_ptr<utils::Outputter>();
                                      });
    EXPECT_TRUE(CollectOutput("sh", {}).error);
  }
}

}  // namespace
