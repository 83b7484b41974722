#include "utils/process/process_handle.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace utils
