// SIGINT and SIGTERM aimed at the supervisor reach the command exactly once; nothing else is
// forwarded, and nothing reaches the command's own children from the supervisor.
#include <signal.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::Sandbox;

TEST(Signals, SigtermToTheSupervisorReachesTheCommandOnce) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  // The command reports each signal, then ends itself by SIGTERM after the first.
  auto p = box.Start({CHILD_HELPER, "signals", "1", "sleep", "200", "kill", "15"});
  ASSERT_TRUE(p->WaitForOutput("ready\n"));
  p->Signal(SIGTERM);
  e2e::RunResult r = p->Wait();
  EXPECT_TRUE(r.Exited(143)) << r.Describe();
  EXPECT_EQ(r.out, "ready\nsignal 15\n");
}

TEST(Signals, SigintToTheSupervisorsGroupReachesTheCommandOnce) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  auto p = box.Start({CHILD_HELPER, "signals", "1", "sleep", "300", "exit", "0"});
  ASSERT_TRUE(p->WaitForOutput("ready\n"));
  // As a terminal's Ctrl-C does: to the whole foreground group the supervisor leads.
  ::kill(-p->pid(), SIGINT);
  e2e::RunResult r = p->Wait();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "ready\nsignal 2\n");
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

TEST(Signals, SighupEndsTheSupervisorAndIsNotForwarded) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  auto p = box.Start({CHILD_HELPER, "pgid", "signals", "1"});
  ASSERT_TRUE(p->WaitForOutput("ready\n"));
  int child = 0, group = 0;
  ASSERT_EQ(std::sscanf(p->out().c_str(), "pid=%d pgid=%d", &child, &group), 2);
  p->Signal(SIGHUP);
  e2e::RunResult r = p->Wait();
  EXPECT_TRUE(r.Killed(SIGHUP)) << r.Describe();
  EXPECT_EQ(r.out.find("signal 1\n"), std::string::npos) << r.out;
  // The command was left running, untouched.
  EXPECT_EQ(::kill(child, 0), 0);
  ::kill(child, SIGKILL);
}

}  // namespace
