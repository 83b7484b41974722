// A guard that keeps SIGPIPE from ending the process while a thread writes to a peer.
#pragma once

#include <signal.h>

namespace sentry {

// Keeps SIGPIPE from ending the process while the calling thread writes to a peer that may
// have gone: blocks it for the guard's lifetime, then discards a SIGPIPE raised meanwhile
// and restores the previous mask.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t old_mask_;
  bool blocked_ = false;
  bool was_pending_ = false;
};

}  // namespace sentry
