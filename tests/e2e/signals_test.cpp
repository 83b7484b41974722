// SIGINT and SIGTERM aimed at the supervisor reach the command exactly once; nothing else is
// forwarded, and nothing reaches the command's own children from the supervisor.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::Sandbox;

// A signal aimed at the supervisor alone, or at its whole group as a terminal's Ctrl-C is,
// reaches the command once: the command reports each one, then ends as the row says.
TEST(Signals, SigtermAndSigintReachTheCommandOnce) {
  E2E_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    int sig;
    bool to_group;
    std::vector<std::string> then;  // child_helper's steps after the signal
    int code;
  } cases[] = {
      {"SIGTERM to the supervisor", SIGTERM, false, {"sleep", "200", "kill", "15"}, 143},
      {"SIGINT to the supervisor's group", SIGINT, true, {"sleep", "300", "exit", "0"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::vector<std::string> argv = {CHILD_HELPER, "signals", "1"};
    argv.insert(argv.end(), c.then.begin(), c.then.end());
    auto p = box.Start(argv);
    ASSERT_TRUE(p->WaitForOutput("ready\n"));
    ::kill(c.to_group ? -p->pid() : p->pid(), c.sig);
    e2e::RunResult r = p->Wait();
    EXPECT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.out, "ready\nsignal " + std::to_string(c.sig) + "\n");
  }
}

TEST(Signals, TheCommandsOwnChildrenGetNothingFromTheSupervisor) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  auto p = box.Start({CHILD_HELPER, "grandchild-signals", "signals", "1", "exit", "0"});
  // The grandchild reports first; the command's own "ready" follows it.
  ASSERT_TRUE(p->WaitForOutput("grandchild ready\nready\n"));
  p->Signal(SIGTERM);
  e2e::RunResult r = p->Wait();  // the grandchild leaves after about half a second
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.out.find("signal 15\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("grandchild signal"), std::string::npos) << r.out;
}

// Nothing reads the command's output once the supervisor is gone, so the command records
// what it takes in a file. It is then sent a signal of its own: that it takes it proves it
// still runs (a zombie would pass kill(pid, 0)), and that it is the first one recorded proves
// the SIGHUP never reached it.
TEST(Signals, SighupEndsTheSupervisorAndIsNotForwarded) {
  E2E_REQUIRE_SANDBOX();
  // The command is orphaned when the supervisor dies: it then comes to this process, which
  // collects it at the end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Sandbox box;
  const std::string record = box.dir() + "/signals";
  auto read_record = [&] {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto wait_for_record = [&](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_record().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  auto p = box.Start({CHILD_HELPER, "signal-file", record, "signals", "1"});
  ASSERT_TRUE(wait_for_record("ready\n"));
  int child = 0;
  ASSERT_EQ(std::sscanf(read_record().c_str(), "pid=%d", &child), 1) << read_record();
  p->Signal(SIGHUP);
  e2e::RunResult r = p->Wait();
  EXPECT_TRUE(r.Killed(SIGHUP)) << r.Describe();
  EXPECT_EQ(r.out, "");
  // The command was left running, untouched: it takes the probe as its first signal.
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_TRUE(wait_for_record("signal 15\n")) << read_record();
  EXPECT_EQ(read_record(), "pid=" + std::to_string(child) + "\nready\nsignal 15\n");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
