// Tests of the SIGPIPE guard around writes to a peer that has gone.
#include "sentry/sigpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "support/signal_state.h"

namespace sentry {
namespace {

using testing_support::SigpipeBlocked;
using testing_support::SigpipePending;

TEST(ScopedSigpipeBlockTest, AWriteToAGonePeerDoesNotEndTheProcess) {
  ASSERT_FALSE(SigpipeBlocked());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  {
    ScopedSigpipeBlock guard;
    EXPECT_TRUE(SigpipeBlocked());
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  close(fds[1]);
  EXPECT_FALSE(SigpipePending());
  EXPECT_FALSE(SigpipeBlocked());
}

TEST(ScopedSigpipeBlockTest, LeavesASigpipeThatWasPendingBefore) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old), 0);
  raise(SIGPIPE);
  ASSERT_TRUE(SigpipePending());
  { ScopedSigpipeBlock guard; }
  EXPECT_TRUE(SigpipePending());
  EXPECT_TRUE(SigpipeBlocked());
  timespec zero{};
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace sentry
