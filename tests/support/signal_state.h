// A thread's blocked and pending signals, as tests check them.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace testing_support {

// Whether sig is blocked in the calling thread.
inline bool SignalBlocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Whether sig is pending for the calling thread or the process.
inline bool SignalPending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

// The same for SIGPIPE, which a writer to a gone peer must neither leave blocked nor pending.
inline bool SigpipeBlocked() { return SignalBlocked(SIGPIPE); }
inline bool SigpipePending() { return SignalPending(SIGPIPE); }

}  // namespace testing_support
