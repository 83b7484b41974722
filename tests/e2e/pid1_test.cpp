// The supervisor as process 1 of a PID namespace, as a container's entry point runs it: it
// collects the orphans the namespace hands to it, SIGINT and SIGTERM outside the forwarding
// window still end it, and the command runs as it runs anywhere else.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"

namespace {

using e2e::Sandbox;
using std::chrono::milliseconds;

// A sandbox whose supervisor is process 1 of a new PID namespace. The leak checker of a
// sanitized build cannot stop the world there at exit, and would fail every run.
void InNewPidNamespace(Sandbox& box) {
  box.UsePidNamespace();
#ifdef SUPERVISOR_SANITIZED
  box.SetEnv("ASAN_OPTIONS", "detect_leaks=0");
#endif
}

TEST(Pid1, TheCommandRunsAsAnywhereElse) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  InNewPidNamespace(box);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{CHILD_HELPER, "out", "hello\n", "exit", "0"}, 0, "hello\n"},
      {{CHILD_HELPER, "out", "partial", "exit", "3"}, 3, "partial"},
      {{CHILD_HELPER, "kill", "15"}, 143, ""},
      {{"no-such-program-anywhere"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    e2e::RunResult r = box.Run(c.args);
    EXPECT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Pid1, OrphansLeftBehindAreCollected) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  InNewPidNamespace(box);
  // The inner shell leaves a short sleep behind, which the namespace hands to process 1 when
  // the shell ends. The command then watches whether that sleep, once ended, is collected
  // or stays a zombie.
  const std::string script =
      "sh -c 'sleep 0.1 >/dev/null 2>&1 & echo $! >\"$0\"' \"$1\"\n"
      "pid=$(cat \"$1\")\n"
      "i=0\n"
      "while [ -e /proc/$pid ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done\n"
      "if [ -e /proc/$pid ]; then grep State /proc/$pid/status; else echo collected; fi\n";
  e2e::RunResult r = box.Run({"/bin/sh", "-c", script, "sh", box.dir() + "/orphan"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "collected\n");
}

// True once pid has ended, without collecting it.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

TEST(Pid1, ASignalAfterTheCommandEndedEndsIt) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  InNewPidNamespace(box);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The grandchild keeps standard output open for three seconds after the command ended.
    auto p = box.Start({CHILD_HELPER, "grandchild", "3000", "pgid", "exit", "0"});
    ASSERT_TRUE(p->WaitForOutput("pgid="));
    // One that arrives while the command is still being collected is passed on to it and
    // goes nowhere; the next one, after, must end the supervisor.
    auto deadline = std::chrono::steady_clock::now() + milliseconds(2500);
    while (!Ended(p->pid()) && std::chrono::steady_clock::now() < deadline) {
      p->Signal(sig);
      std::this_thread::sleep_for(milliseconds(50));
    }
    e2e::RunResult r = p->Wait();
    EXPECT_TRUE(r.Exited(128 + sig)) << r.Describe();
    EXPECT_LT(r.elapsed, milliseconds(2500));
  }
}

}  // namespace
