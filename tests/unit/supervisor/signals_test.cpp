// Tests of signal forwarding with real signals and real children.
#include "supervisor/signals.h"
#include "supervisor/hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "supervisor/subprocess.h"
#include "support/proc_state.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace supervisor {

struct SignalChannelTestAccess {
  // Whether a signal sent into the channel is still waiting for the forwarder.
  static bool Waiting(const SignalChannel& ch) { return ch.slot_.load() != 0; }
};

namespace {

using testing_support::ScopedHook;

// Collects a stream and lets the test thread wait for a text to show up in it.
class WatchedWriter final : public utils::Writer {
 public:
  utils::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    got_.append(data);
    return {};
  }
  std::string got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::string got_;
};

// Registers through the real facility and remembers the channel, so a test can wait until
// the forwarder has taken each signal before it sends the next.
class ChannelSpy {
 public:
  ChannelSpy()
      : hook_(notifyHook, [this](SignalChannel& ch, const std::vector<int>& sigs) {
          ch_ = &ch;
          Notify(ch, sigs);
        }) {}
  void SendToSelfAndWaitTaken(int sig) {
    SendToSelf(sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ch_ == nullptr || SignalChannelTestAccess::Waiting(*ch_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "signal never taken";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Sends without waiting: for a signal that ends the child, after which the channel may be
  // gone (Execute returns) before it could be looked at.
  void SendToSelf(int sig) {
    // While forwarding, only the forwarder thread takes these signals, so one sent to the
    // process would arrive at some later moment. Sent to this very thread with the signal
    // unblocked here, it is handled before pthread_kill returns: it is in the channel now.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, &old);
    ::pthread_kill(::pthread_self(), sig);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

 private:
  SignalChannel* ch_ = nullptr;
  ScopedHook<decltype(notifyHook)> hook_;
};

void (*Disposition(int sig))(int) {
  struct sigaction sa;
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { notifyHook = Notify; }
};

TEST_F(SignalsTest, ASigtermDuringTheSlowStartReachesTheChildAfterTheSpawn) {
  ChannelSpy spy;
  ScopedHook slow(testSlowStart, [&] { spy.SendToSelfAndWaitTaken(SIGTERM); });
  WatchedWriter out, err;
  Subprocess p(CHILD_HELPER, {"sleep", "10000"});
  auto start = std::chrono::steady_clock::now();
  ExecResult r = p.Execute(out, err);
  EXPECT_EQ(r.code, 143);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
}

TEST_F(SignalsTest, HeldSignalsAreSentInOrderOfArrivalThenLaterOnesAsTheyCome) {
  // A stand-in child that logs the sends: two signals that follow each other closely reach
  // a real process in signal-number order, whatever order they were sent in.
  CommandObject cmd;
  std::mutex mu;
  std::vector<int> sent;
  auto sent_count = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  auto wait_for_sends = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent_count() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  ChannelSpy spy;
  SignalsPropagator p(cmd);
  p.Start();
  spy.SendToSelfAndWaitTaken(SIGTERM);
  spy.SendToSelfAndWaitTaken(SIGINT);
  EXPECT_EQ(sent_count(), 0u);  // held until the start is announced
  // Never stopped: a stopped child would get a SIGCONT after each.
  struct Recorder final : utils::ChildSignals {
    std::function<void(int)> log;
    int Send(int sig) override {
      log(sig);
      return 0;
    }
    bool Stopped() override { return false; }
  };
  auto recorder = std::make_unique<Recorder>();
  recorder->log = [&](int sig) {
    std::lock_guard lock(mu);
    sent.push_back(sig);
  };
  cmd.process.emplace(::getpid(), utils::UniqueFd(), std::move(recorder));
  p.Announce();
  wait_for_sends(2);
  spy.SendToSelfAndWaitTaken(SIGINT);
  wait_for_sends(3);
  cmd.process->MarkFinished();
  spy.SendToSelfAndWaitTaken(SIGTERM);  // refused: the child has been waited for
  p.Stop();
  EXPECT_EQ(sent, (std::vector<int>{SIGTERM, SIGINT, SIGINT}));
}

TEST_F(SignalsTest, HeldSignalsReachTheRealChildAfterTheSpawn) {
  ChannelSpy spy;
  WatchedWriter out, err;
  ScopedHook slow(testSlowStart, [&] {
    spy.SendToSelfAndWaitTaken(SIGTERM);
    spy.SendToSelfAndWaitTaken(SIGINT);
  });
  // The replay comes when the start is announced, after this hook: the child is ready.
  ScopedHook started(testStarted, [&] { ASSERT_TRUE(out.WaitFor("ready\n")); });
  Subprocess p(CHILD_HELPER, {"signals", "2"});
  ExecResult r = p.Execute(out, err);
  EXPECT_EQ(r.code, 0) << err.got();
  std::string got = out.got();
  EXPECT_TRUE(got == "ready\nsignal 15\nsignal 2\n" || got == "ready\nsignal 2\nsignal 15\n")
      << got;
}

TEST_F(SignalsTest, AHeldSignalIsDroppedWhenTheSpawnFails) {
  ChannelSpy spy;
  ScopedHook slow(testSlowStart, [&] { spy.SendToSelfAndWaitTaken(SIGTERM); });
  WatchedWriter out, err;
  Subprocess p("/nonexistent/program", {});
  ExecResult r = p.Execute(out, err);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);  // and we are still here
}

TEST_F(SignalsTest, AChildThatHandlesSigtermGetsEveryFurtherOne) {
  ChannelSpy spy;
  WatchedWriter out, err;
  std::thread sender;
  ScopedHook started(testStarted, [&] {
    ASSERT_TRUE(out.WaitFor("ready\n"));
    // From a thread of its own: the wait must go on while the signals are being sent.
    sender = std::thread([&] {
      std::string want = "ready\n";
      for (int i = 0; i < 3; ++i) {
        if (i < 2) {
          spy.SendToSelfAndWaitTaken(SIGTERM);
        } else {
          spy.SendToSelf(SIGTERM);  // the child's last: it ends the child, and the run
        }
        want += "signal 15\n";
        out.WaitFor(want);
      }
    });
  });
  Subprocess p(CHILD_HELPER, {"signals", "3"});
  ExecResult r = p.Execute(out, err);
  sender.join();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out.got(), "ready\nsignal 15\nsignal 15\nsignal 15\n");
}

TEST_F(SignalsTest, AnIgnoredSigintIsForwardedWhileRegisteredAndStaysIgnoredOutside) {
  ::signal(SIGINT, SIG_IGN);
  ChannelSpy spy;
  WatchedWriter out, err;
  std::thread sender;
  ScopedHook started(testStarted, [&] {
    ASSERT_TRUE(out.WaitFor("ready\n"));
    sender = std::thread([&] { spy.SendToSelf(SIGINT); });  // taken: the child reports it
  });
  Subprocess p(CHILD_HELPER, {"signals", "1"});
  ExecResult r = p.Execute(out, err);
  sender.join();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out.got(), "ready\nsignal 2\n");
  EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
}

// What the command records in the file path ("pid=P", "ready", each signal it took).
std::string Record(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitForRecord(const std::string& path, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Record(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Forwarding rests on what the hook registers: with one that registers nothing, a SIGTERM
// to the process while the command runs is not taken by anyone of ours, has its default
// effect on the process, and never reaches the command.
TEST_F(SignalsTest, AReplacedHookThatRegistersNothingForwardsNothing) {
  // The command is orphaned when the process that ran it dies: it then comes to this one,
  // which collects it at the end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing_support::TempDir dir;
  const std::string record = dir.path() + "/signals";
  auto run = [&] {
    // The command outlives this process: it must not hold the death test's own pipe to the
    // test, which waits for that pipe's end.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ScopedHook hook(notifyHook, [](SignalChannel&, const std::vector<int>&) {});
    ScopedHook started(testStarted, [&] {
      if (!WaitForRecord(record, "ready\n")) ::_exit(3);
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ::_exit(4);  // still here: the signal was caught or held
    });
    WatchedWriter out, err;
    Subprocess p(CHILD_HELPER, {"signal-file", record, "signals", "1"});
    p.Execute(out, err);
    ::_exit(5);
  };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGTERM), "");
  // The command outlived that process untouched: a signal of the test's own is the first it
  // takes.
  int child = 0;
  ASSERT_EQ(std::sscanf(Record(record).c_str(), "pid=%d", &child), 1) << Record(record);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_TRUE(WaitForRecord(record, "signal 15\n")) << Record(record);
  EXPECT_EQ(Record(record), "pid=" + std::to_string(child) + "\nready\nsignal 15\n");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A command stopped in its own process group (as one is that reads the terminal from there)
// acts on no signal until it is continued: the forwarder continues it after the signal.
TEST_F(SignalsTest, AStoppedChildTakesTheForwardedSignalAtOnce) {
  struct Case {
    int stop;
    int sig;
    int code;
  } cases[] = {{SIGTTIN, SIGINT, 130}, {SIGSTOP, SIGTERM, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    ChannelSpy spy;
    WatchedWriter out, err;
    std::thread sender;
    ScopedHook started(testStarted, [&] {
      ASSERT_TRUE(out.WaitFor("pgid="));
      pid_t child = 0;
      ASSERT_EQ(std::sscanf(out.got().c_str(), "pid=%d", &child), 1);
      sender = std::thread([&spy, &c, child] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (testing_support::ProcState(child) != 'T' &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        spy.SendToSelf(c.sig);
        // Left stopped, it would hold the run for ever: ended after a while, it fails it.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (testing_support::ProcState(child) == 'T' &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (testing_support::ProcState(child) == 'T') ::kill(child, SIGKILL);
      });
    });
    Subprocess p(CHILD_HELPER, {"pgid", "kill", std::to_string(c.stop)});
    ExecResult r = p.Execute(out, err);
    if (sender.joinable()) sender.join();
    EXPECT_EQ(r.code, c.code) << err.got();
  }
}

TEST_F(SignalsTest, SignalsHaveTheirDefaultEffectAfterExecuteReturns) {
  auto run_then_raise = [] {
    WatchedWriter out;
    WatchedWriter err;
    Subprocess p(CHILD_HELPER, {"exit", "0"});
    p.Execute(out, err);
    ::raise(SIGTERM);
    ::_exit(0);
  };
  EXPECT_EXIT(run_then_raise(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace supervisor
