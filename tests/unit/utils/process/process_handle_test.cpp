// Tests of the child's handle: sends, the wait, and continuing a stopped child.
#include "utils/process/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/process/spawn.h"

namespace utils {
namespace {

TEST(ProcessHandle, ASendAfterTheWaitIsRefused) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ProcessHandle h(pid, UniqueFd());
  h.MarkFinished();
  EXPECT_TRUE(h.Signal(SIGTERM));
  int status;
  ::waitpid(pid, &status, 0);
}

// With a pidfd and without one (old kernel, seccomp): the same status, the child reaped,
// and no send once the wait has returned.
TEST(ProcessHandle, WaitGivesTheStatusReapsAndEndsTheSends) {
  struct Case {
    const char* what;
    bool pidfd;
    int signal;  // 0: exit with 3
    int want;
  } cases[] = {
      {"pidfd, exit", true, 0, 3 << 8},
      {"pidfd, signal", true, SIGKILL, SIGKILL},
      {"PID, exit", false, 0, 3 << 8},
      {"PID, signal", false, SIGKILL, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (c.signal == 0) ::_exit(3);
      ::pause();
      ::_exit(0);
    }
    ProcessHandle h(pid, c.pidfd ? OpenPidfd(pid) : UniqueFd());
    if (c.signal != 0) {
      EXPECT_FALSE(h.Signal(c.signal));
    }
    auto [status, err] = h.Wait();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(status, c.want);
    EXPECT_TRUE(h.Signal(SIGTERM));
    int ignored;
    EXPECT_EQ(::waitpid(pid, &ignored, WNOHANG), -1);  // already reaped
  }
}

int record_fd = -1;
volatile sig_atomic_t forwarded = 0;

// In the child: writes each signal it takes to the test as one byte.
void Record(int sig) {
  auto byte = static_cast<char>(sig);
  (void)!::write(record_fd, &byte, 1);
  if (sig != SIGCONT) forwarded = 1;
}

// What the child recorded until it ended, or until five seconds passed.
std::string Recorded(int fd) {
  std::string got;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return got + "(time-out)";
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return got;
    got += std::to_string(c) + " ";
  }
}

// A stopped process acts on no signal but SIGKILL until it is continued. Forward continues a
// stopped child after the signal, so that it takes the signal at once, and sends a running
// one the signal alone. The child stops in a process group of its own, as the command runs;
// a group that is not orphaned, so the terminal's stop signals stop it too.
TEST(ProcessHandle, ForwardContinuesAStoppedChildAndOnlyAStoppedOne) {
  struct Case {
    const char* what;
    int stop;  // 0: keeps running
    int sig;
    bool pidfd;
  } cases[] = {
      {"running, SIGINT, pidfd", 0, SIGINT, true},
      {"running, SIGTERM, PID", 0, SIGTERM, false},
      {"SIGSTOP, SIGTERM, pidfd", SIGSTOP, SIGTERM, true},
      {"SIGTSTP, SIGINT, PID", SIGTSTP, SIGINT, false},
      {"SIGTTIN, SIGINT, pidfd", SIGTTIN, SIGINT, true},
      {"SIGTTOU, SIGTERM, PID", SIGTTOU, SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      record_fd = fds[1];
      ::setpgid(0, 0);
      struct sigaction sa = {};
      sa.sa_handler = Record;
      sigfillset(&sa.sa_mask);
      for (int sig : {SIGINT, SIGTERM, SIGCONT}) ::sigaction(sig, &sa, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (c.stop != 0) ::raise(c.stop);
      (void)!::write(record_fd, "r", 1);
      while (!forwarded) ::usleep(1000);
      ::_exit(0);
    }
    ::close(fds[1]);
    ProcessHandle h(pid, c.pidfd ? OpenPidfd(pid) : UniqueFd());
    if (c.stop != 0) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);
      ASSERT_EQ(info.si_status, c.stop);
    } else {
      char ready;
      ASSERT_EQ(::read(fds[0], &ready, 1), 1);
    }
    EXPECT_FALSE(h.Forward(c.sig));
    // The pending signal is taken before the continuation's own handler runs (the lower
    // number first).
    std::string want = std::to_string(c.sig) + " ";
    if (c.stop != 0) want += std::to_string(SIGCONT) + " " + std::to_string('r') + " ";
    EXPECT_EQ(Recorded(fds[0]), want);
    ::close(fds[0]);
    ::kill(pid, SIGKILL);  // only if it is still there: the wait below has not reaped it
    auto [status, err] = h.Wait();
    EXPECT_FALSE(err) << err.message();
  }
}

}  // namespace
}  // namespace utils
