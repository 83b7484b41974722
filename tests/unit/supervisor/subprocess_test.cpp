#include "supervisor/subprocess.h"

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

#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace supervisor {
namespace {

using testing_support::ScopedHook;
namespace fs = std::filesystem;

class StringWriter final : public utils::Writer {
 public:
  utils::Error Write(std::string_view data) override {
    if (fail_after_ >= 0 && static_cast<int>(got.size() + data.size()) > fail_after_) {
      return utils::Error(utils::ErrorKind::kOther, "writer full");
    }
    got.append(data);
    return {};
  }
  void FailAfter(int bytes) { fail_after_ = bytes; }
  std::string got;

 private:
  int fail_after_ = -1;
};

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
  StringWriter out, err;
  ExecResult r = RunHelper({"pgid", "stdin", "fds"}, out, err);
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
  ::setenv("PATH", path.c_str(), 1);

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

TEST(Execute, KeepsArgvZeroAsTyped) {
  TempDir t;
  t.Write("bin/show-argv0", "#!/bin/sh\nprintf %s \"$0\"\n", 0700);
  ::setenv("PATH", (t.path() + "/bin").c_str(), 1);
  StringWriter out, err;
  Subprocess p("show-argv0", {});
  // A script sees the file the kernel ran as $0, so look at what the child itself got.
  EXPECT_EQ(p.Execute(out, err).code, 0);
  EXPECT_EQ(out.got, t.path() + "/bin/show-argv0");
  Subprocess sh("sh", {"-c", "printf %s \"$0\"", "as-typed"});
  ::setenv("PATH", "/usr/bin:/bin", 1);
  StringWriter out2, err2;
  EXPECT_EQ(sh.Execute(out2, err2).code, 0);
  EXPECT_EQ(out2.got, "as-typed");
}

TEST(Subprocess, StringQuotesTheCommandLine) {
  EXPECT_EQ(Subprocess("ls", {"-l"}).String(), R"(["ls" "-l"])");
  EXPECT_EQ(Subprocess("ls", {}).String(), R"(["ls"])");
  EXPECT_EQ(Subprocess("echo", {"a b", "\t", "\xff"}).String(), R"(["echo" "a b" "\t" "\xff"])");
}

}  // namespace
}  // namespace supervisor
