// SIGINT and SIGTERM aimed at the supervisor reach the command exactly once, also when the
// parent started the supervisor with them blocked, one already pending or SIGCHLD ignored;
// nothing else is forwarded, nothing reaches the command's own children from the supervisor,
// and once the command has ended the two end the supervisor itself.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/proc_state.h"

namespace {

using e2e::ReportingSandbox;
using e2e::Sandbox;
using e2e::WaitUntil;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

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

// A parent's signal mask is handed on across exec: one that blocks SIGINT and SIGTERM (a
// handler or a critical section that starts a program) would leave the supervisor deaf to
// them unless it unblocks what it forwards.
TEST(Signals, SigintAndSigtermBlockedByTheParentAreStillPassedOn) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto p = box.StartInState(
        {"--block", std::to_string(SIGINT), "--block", std::to_string(SIGTERM)},
        {CHILD_HELPER, "signals", "1", "sleep", "200", "kill", std::to_string(sig)});
    ASSERT_TRUE(p->WaitForOutput("ready\n"));
    p->Signal(sig);
    e2e::RunResult r = p->Wait();
    EXPECT_TRUE(r.Exited(128 + sig)) << r.Describe();
    EXPECT_EQ(r.out, "ready\nsignal " + std::to_string(sig) + "\n");
  }
}

// A SIGTERM sent before the supervisor could take it waits, blocked and pending, in the
// state it started in: it is still the command's to receive once the command runs.
TEST(Signals, ASigtermPendingSinceBeforeTheStartIsPassedOn) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  // Without it the command would sleep for ten seconds and exit with 0.
  e2e::RunResult r = box.RunInState({"--pending", std::to_string(SIGTERM)},
                                    {CHILD_HELPER, "sleep", "10000", "exit", "0"});
  EXPECT_TRUE(r.Exited(143)) << r.Describe();
  EXPECT_LT(r.elapsed, seconds(5));
}

// An ignored SIGCHLD is handed on across exec too, and with it the kernel reaps every child
// itself, leaving no status to collect: the command's, or the package query's the tags come
// from. The status, the tags and the report of a failure (none of a success) stand all the
// same.
TEST(Signals, AnIgnoredSigchldFromTheParentChangesNoStatusAndNoTag) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  box.FakeProgram("rpm",
                  "[ \"$3\" = quorvalent-firewall ] && printf '4.2.1-7' && exit 0\nexit 1\n");
  const std::vector<std::string> ignored = {"--ignore", std::to_string(SIGCHLD)};
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/true"}, 0},
      {{CHILD_HELPER, "out", "o\n", "exit", "0"}, 0},
      {{CHILD_HELPER, "kill", "15"}, 143},
  };
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    e2e::RunResult r = box.RunInState(ignored, c.args);
    EXPECT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.err, "");
    if (c.code != 0) ++failures;
  }
  auto requests = box.collector.requests();
  ASSERT_EQ(requests.size(), failures);  // a command that succeeded sent nothing
  json event = json::parse(requests[0].body);
  EXPECT_NE(event["message"].get<std::string>().find("returned non-zero code 3,"),
            std::string::npos)
      << event["message"];
  EXPECT_EQ(event["tags"]["name"], "quorvalent-firewall");
  EXPECT_EQ(event["tags"]["version"], "4.2.1-7");
}

// The command leads a process group with a member of its own, a child; a signal is passed on
// to the command's process alone, also where the kernel has no pidfds and the supervisor
// signals by PID (behind the filter that stands in for Linux 3.10), where aiming at the
// group instead would reach the child too.
TEST(Signals, TheCommandsOwnChildrenGetNothingFromTheSupervisor) {
  E2E_REQUIRE_SANDBOX();
  for (bool by_pid : {false, true}) {
    SCOPED_TRACE(by_pid ? "by PID, behind the Linux 3.10 filter" : "as the kernel allows");
    if (by_pid && e2e::UnderEmulation()) continue;  // the filter would bind the emulator
    Sandbox box;
    std::vector<std::string> argv;
    if (by_pid) argv = {OLD_KERNEL_BIN, "3.10"};
    for (const std::string& word : e2e::SupervisorCommand()) argv.push_back(word);
    argv.insert(argv.end(),
                {CHILD_HELPER, "pgid", "grandchild-signals", "signals", "1", "exit", "0"});
    auto p = box.StartProgram(argv);
    // The grandchild reports first; the command's own "ready" follows it.
    ASSERT_TRUE(p->WaitForOutput("grandchild ready\nready\n"));
    p->Signal(SIGTERM);
    e2e::RunResult r = p->Wait();  // the grandchild leaves after about half a second
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    int pid = 0, pgid = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "pid=%d pgid=%d", &pid, &pgid), 2) << r.out;
    EXPECT_EQ(pid, pgid) << "the command leads its group";
    EXPECT_NE(r.out.find("signal 15\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("grandchild signal"), std::string::npos) << r.out;
  }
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

// The signals /proc says process pid catches.
uint64_t CaughtSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// Once the command has been collected there is nobody left to pass SIGINT or SIGTERM on to:
// they end the supervisor at once, as they would any program, even while something the
// command left behind still holds the output pipes and the supervisor waits for their end.
TEST(Signals, AfterTheCommandEndedSigintAndSigtermEndTheSupervisorWhileLeftoversHoldTheOutput) {
  E2E_REQUIRE_SANDBOX();
  E2E_SKIP_UNDER_EMULATION(
      "the caught-signal set read from /proc is the emulator's, which catches every signal itself");
  Sandbox box;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The grandchild keeps standard output open for three seconds after the command ended.
    auto p = box.Start({CHILD_HELPER, "grandchild", "3000", "pgid", "exit", "0"});
    ASSERT_TRUE(p->WaitForOutput("pgid="));
    int child = 0, group = 0;
    ASSERT_EQ(std::sscanf(p->out().c_str(), "pid=%d pgid=%d", &child, &group), 2);
    // The command has been collected, and the supervisor has given the signals back.
    ASSERT_TRUE(WaitUntil([&] { return ::kill(child, 0) != 0; }));
    uint64_t bit = uint64_t{1} << (sig - 1);
    ASSERT_TRUE(WaitUntil([&] { return (CaughtSignals(p->pid()) & bit) == 0; }));
    p->Signal(sig);
    e2e::RunResult r = p->Wait();
    EXPECT_TRUE(r.Killed(sig)) << r.Describe();
    EXPECT_LT(r.elapsed, milliseconds(2500));
  }
}

// A pseudo-terminal: the test holds its master side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      return;
    }
    path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
  }
  // Empty when no pseudo-terminal could be made.
  const std::string& path() const { return path_; }
  // Typed at the keyboard.
  void Type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

 private:
  int master_ = -1;
  std::string path_;
};

// In a terminal the command runs in a background process group of its own, so one that reads
// the terminal is stopped by SIGTTIN, and acts on no signal until it is continued. Ctrl-C
// (SIGINT to the foreground group, the supervisor's) and SIGTERM end it at once all the same;
// a command that runs gets the signal alone, and no SIGCONT.
TEST(Signals, InATerminalAStoppedCommandEndsOnCtrlCOrSigtermAndARunningOneGetsTheSignalAlone) {
  E2E_REQUIRE_SANDBOX();
  const std::string reads_terminal = "echo $$; read x </dev/tty";
  struct Case {
    const char* what;
    std::vector<std::string> command;
    bool ctrl_c;  // else SIGTERM to the supervisor
    int code;
    std::string out;  // after the first line, for the command that reads the terminal
  } cases[] = {
      {"stopped, Ctrl-C", {"/bin/sh", "-c", reads_terminal}, true, 130, ""},
      {"stopped, SIGTERM", {"/bin/sh", "-c", reads_terminal}, false, 143, ""},
      {"running, Ctrl-C",
       {CHILD_HELPER, "signals", "1", "sleep", "300", "exit", "0"},
       true,
       0,
       "ready\nsignal 2\n"},
      {"running, SIGTERM",
       {CHILD_HELPER, "signals", "1", "sleep", "300", "exit", "0"},
       false,
       0,
       "ready\nsignal 15\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_FALSE(pty.path().empty()) << "no pseudo-terminal";
    Sandbox box;
    box.UseTerminal(pty.path());
    auto p = box.Start(c.command);
    bool stops = c.command[0] == "/bin/sh";
    pid_t command = 0;
    if (stops) {
      ASSERT_TRUE(p->WaitForOutput("\n"));
      command = std::stoi(p->out());
      auto deadline = std::chrono::steady_clock::now() + seconds(10);
      while (testing_support::ProcState(command) != 'T' &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
      }
      ASSERT_EQ(testing_support::ProcState(command), 'T')
          << "the command never stopped on the terminal";
    } else {
      ASSERT_TRUE(p->WaitForOutput("ready\n"));
    }
    // Without the continuation the command and the supervisor would wait for ever: the
    // command is ended after a while, which fails the case.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      auto deadline = std::chrono::steady_clock::now() + seconds(5);
      while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      if (!done && command > 0) ::kill(command, SIGKILL);
    });
    auto sent = std::chrono::steady_clock::now();
    if (c.ctrl_c) {
      pty.Type("\x03");
    } else {
      p->Signal(SIGTERM);
    }
    e2e::RunResult r = p->Wait();
    auto took = std::chrono::steady_clock::now() - sent;
    done = true;
    watchdog.join();
    EXPECT_TRUE(r.Exited(c.code)) << r.Describe();
    if (stops) {
      EXPECT_LT(took, seconds(1));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

}  // namespace
