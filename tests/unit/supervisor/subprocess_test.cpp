// Tests of running the child: the lookup, the spawn, the copy and the status.
#include "supervisor/subprocess.h"
#include "supervisor/hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/env_guard.h"
#include "support/scoped_hook.h"
#include "support/string_writer.h"
#include "support/temp_dir.h"

namespace supervisor {
namespace {

using testing_support::ScopedHook;
namespace fs = std::filesystem;

using testing_support::EnvGuard;
using testing_support::StringWriter;

ExecResult RunHelper(std::vector<std::string> steps, StringWriter& out, StringWriter& err) {
  Subprocess p(CHILD_HELPER, std::move(steps));
  return p.Execute(out, err);
}

TEST(MapWaitResult, FollowsTheExitStatusTable) {
  struct Case {
    const char* name;
    int status;
    int code;
    bool wrapped;
  } cases[] = {
      {"exit 3", 3 << 8, 3, false},
      {"exit 255", 255 << 8, 255, false},
      {"exit 1", 1 << 8, 1, false},
      {"SIGINT", SIGINT, 130, false},
      {"SIGKILL", SIGKILL, 137, false},
      {"SIGTERM", SIGTERM, 143, false},
      {"SIGSEGV core", SIGSEGV | 0x80, 139, false},
      {"signal 64", 64, 192, false},
      {"stopped", (SIGSTOP << 8) | 0x7f, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Error exit_err = utils::Error::Exit(c.status);
    ExecResult r = MapWaitResult(exit_err);
    EXPECT_EQ(r.code, c.code);
    ASSERT_TRUE(r.error);
    if (c.wrapped) {
      EXPECT_EQ(r.error.message(), "failed to get subprocess return code: " + exit_err.message());
      ASSERT_NE(r.error.cause(), nullptr);
      EXPECT_EQ(r.error.cause()->kind(), utils::ErrorKind::kExit);
    } else {
      EXPECT_EQ(r.error.kind(), utils::ErrorKind::kExit);
    }
  }
  EXPECT_EQ(MapWaitResult({}).code, 0);
  EXPECT_FALSE(MapWaitResult({}).error);
  ExecResult other = MapWaitResult(utils::Error(utils::ErrorKind::kOther, "copy failed"));
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.error.message(), "copy failed");
}

using testing_support::TempDir;

TEST(Execute, PassesOutputThroughAndMapsTheStatus) {
  struct Case {
    std::vector<std::string> steps;
    int code;
    std::string out, err;
  } cases[] = {
      {{"out", "hello\n", "err", "oops\n"}, 0, "hello\n", "oops\n"},
      {{"err", "bad\n", "exit", "3"}, 3, "", "bad\n"},
      {{"exit", "255"}, 255, "", ""},
      {{"out", "x", "kill", "15"}, 143, "x", ""},
      {{"kill", "9"}, 137, "", ""},
      {{"kill", "2"}, 130, "", ""},
      {{"outhex", "00ff25730a", "err", "%d"}, 0, std::string("\0\xff%s\n", 5), "%d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.front() + " " + c.steps[1]);
    StringWriter out, err;
    ExecResult r = RunHelper(c.steps, out, err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(static_cast<bool>(r.error), c.code != 0);
    EXPECT_EQ(out.got, c.out);
    EXPECT_EQ(err.got, c.err);
  }
}

TEST(Execute, SetsUpTheChildsProcessGroupStdinAndDescriptors) {
  // What the child may hold: its three standard streams and whatever this process itself
  // inherited without close-on-exec; never a descriptor we opened.
  std::string want = "fds=0,1,2";
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) want += "," + std::to_string(fd);
  }
  want += "\n";
  int leaked = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Our own standard input holds data for the time of the run, so that a child that inherited
  // it would read some (a test runner's own is often the null device already).
  int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::write(input[1], "data", 4), 4);
  ::close(input[1]);
  ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  ::close(input[0]);
  StringWriter out, err;
  ExecResult r = RunHelper({"pgid", "stdin", "fds"}, out, err);
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(leaked);
  ASSERT_EQ(r.code, 0) << err.got;
  int pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(out.got.c_str(), "pid=%d pgid=%d", &pid, &pgid), 2) << out.got;
  EXPECT_EQ(pid, pgid);  // a group of its own
  EXPECT_NE(pgid, ::getpgrp());
  EXPECT_NE(out.got.find("stdin=0\n"), std::string::npos);
  EXPECT_NE(out.got.find(want), std::string::npos) << out.got << " want " << want;
}

TEST(Execute, TheChildStartsWithTheCallersSignalMask) {
  // Forwarding blocks SIGINT and SIGTERM in the supervisor's own threads; none of that may
  // reach the child, which gets the mask its caller had. Only SIGINT and SIGTERM are never
  // blocked in it, even when the caller had them blocked, so that what is passed on acts.
  for (bool forwarded_too : {false, true}) {
    SCOPED_TRACE(forwarded_too ? "SIGINT and SIGTERM blocked too" : "SIGUSR1 blocked");
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    if (forwarded_too) {
      sigaddset(&blocked, SIGINT);
      sigaddset(&blocked, SIGTERM);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    StringWriter out, err;
    ExecResult r = RunHelper({"sigmask"}, out, err);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(out.got, "SigBlk:\t0000000000000200\n");  // SIGUSR1 alone
  }
}

TEST(Execute, CopiesLargeOutputOfBothStreamsCompletely) {
  StringWriter out, err;
  ExecResult r = RunHelper({"bulk", "3000000", "err", "done"}, out, err);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out.got.size(), 3000000u);
  EXPECT_EQ(err.got, "done");
}

TEST(Execute, WaitsForAGrandchildHoldingStdout) {
  StringWriter out, err;
  auto start = std::chrono::steady_clock::now();
  ExecResult r = RunHelper({"grandchild", "300", "out", "child done\n"}, out, err);
  EXPECT_EQ(r.code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(out.got, "child done\ngrandchild done\n");
}

TEST(Execute, AFailingWriterOnlyDecidesWhenTheChildSucceeds) {
  {
    StringWriter out, err;
    out.FailAfter(3);
    ExecResult r = RunHelper({"out", "12", "sleep", "50", "out", "345"}, out, err);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.error.kind(), utils::ErrorKind::kOther);
    EXPECT_EQ(out.got, "12");
  }
  {
    // The read end is closed when the writer fails: a child that keeps writing meets a
    // pipe without a reader and is ended by SIGPIPE.
    StringWriter out, err;
    out.FailAfter(0);
    ExecResult r = RunHelper({"out", "1", "sleep", "100", "bulk", "1000000"}, out, err);
    EXPECT_EQ(r.code, 128 + SIGPIPE);
  }
}

TEST(Execute, SpawnFailuresGiveCodeOneAndSkipTheStartedHook) {
  TempDir t;
  std::string script = t.Write("bin/script", "echo should not run\n", 0700);
  t.MakeDir("bin/dir");
  t.Write("later/script", "#!/bin/sh\necho later\n", 0700);
  std::string path = t.path() + "/bin:" + t.path() + "/later";
  EnvGuard env;
  env.Set("PATH", path.c_str());

  for (const std::string& program :
       {std::string("script"), script, t.path() + "/bin/dir", t.path() + "/missing",
        std::string("no-such-program"), std::string("")}) {
    SCOPED_TRACE(program);
    int slow = 0, started = 0;
    ScopedHook h1(testSlowStart, [&] { ++slow; });
    ScopedHook h2(testStarted, [&] { ++started; });
    StringWriter out, err;
    Subprocess p(program, {});
    ExecResult r = p.Execute(out, err);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(slow, 1);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(out.got, "");  // no shell ran the script
  }
}

// argv[0] as the command itself receives it: the name as typed, never the file it was found
// as. A script would not do, since the kernel gives a script the file it ran as $0.
TEST(Execute, KeepsArgvZeroAsTyped) {
  TempDir t;
  fs::create_directories(t.path() + "/bin");
  fs::create_symlink(CHILD_HELPER, t.path() + "/bin/helper-as-typed");
  EnvGuard env;
  env.Set("PATH", (t.path() + "/bin").c_str());
  for (const std::string& typed :
       {std::string("helper-as-typed"), t.path() + "/bin/helper-as-typed",
        t.path() + "/bin/../bin/helper-as-typed"}) {
    SCOPED_TRACE(typed);
    StringWriter out, err;
    Subprocess p(typed, {"argv0"});
    EXPECT_EQ(p.Execute(out, err).code, 0) << err.got;
    EXPECT_EQ(out.got, "argv0=" + typed + "\n");
  }
}

// Fails each write with its own name, first creating the file `failed` when given one, so that
// the command can go on once this stream's failure has happened. With settle, it waits a
// moment before it fails, so that a failure already under way on the other stream is complete.
class NamedFailure final : public utils::Writer {
 public:
  NamedFailure(std::string name, std::string failed, bool settle)
      : name_(std::move(name)), failed_(std::move(failed)), settle_(settle) {}
  utils::Error Write(std::string_view) override {
    if (!failed_.empty()) std::ofstream(failed_) << "";
    if (settle_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return utils::Error(utils::ErrorKind::kOther, name_ + " failed");
  }

 private:
  std::string name_, failed_;
  bool settle_;
};

// A command that succeeds while both of its streams fail: the status is 1, and the error
// returned is the first failure, the one that the other may have followed from.
TEST(Execute, WhenBothCopiesFailTheFirstFailureIsReturned) {
  for (bool stdout_first : {true, false}) {
    SCOPED_TRACE(stdout_first ? "standard output first" : "standard error first");
    TempDir t;
    std::string failed = t.path() + "/failed";
    NamedFailure out("stdout", stdout_first ? failed : "", !stdout_first);
    NamedFailure err("stderr", stdout_first ? "" : failed, stdout_first);
    std::vector<std::string> steps =
        stdout_first ? std::vector<std::string>{"out", "a", "waitfile", failed, "err", "b"}
                     : std::vector<std::string>{"err", "a", "waitfile", failed, "out", "b"};
    Subprocess p(CHILD_HELPER, steps);
    ExecResult r = p.Execute(out, err);
    EXPECT_EQ(r.code, 1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.message(), stdout_first ? "stdout failed" : "stderr failed");
  }
}

TEST(Subprocess, StringQuotesTheCommandLine) {
  EXPECT_EQ(Subprocess("ls", {"-l"}).String(), R"(["ls" "-l"])");
  EXPECT_EQ(Subprocess("ls", {}).String(), R"(["ls"])");
  EXPECT_EQ(Subprocess("echo", {"a b", "\t", "\xff"}).String(), R"(["echo" "a b" "\t" "\xff"])");
}

}  // namespace
}  // namespace supervisor
