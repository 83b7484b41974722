// The handle of a running child: signals that never reach a reused PID, and the wait.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <utility>

#include "utils/base/error.h"
#include "utils/base/fd.h"

namespace utils {

// How signals reach a child, and whether it is stopped. The handle's own goes to the
// kernel; another one (a recorder standing in for a child) is given at construction.
class ChildSignals {
 public:
  virtual ~ChildSignals() = default;
  // Sends sig; 0 or an errno value. Called with the handle's lock held.
  virtual int Send(int sig) = 0;
  // Whether the child is stopped now. Called with the handle's lock held.
  virtual bool Stopped() = 0;
};

// The running child: its PID and the one way to signal it. Signals go through a pidfd
// where the kernel offers one. Once the wait has seen the child end, MarkFinished refuses
// all further sends; the child is reaped only after that, so no signal can ever reach a
// process that has been given the child's PID since.
class ProcessHandle {
 public:
  // Signals go through signals, or, without one, to the child itself.
  ProcessHandle(pid_t pid, UniqueFd pidfd, std::unique_ptr<ChildSignals> signals = nullptr);
  // Sends sig to the child's PID alone, not its group.
  Error Signal(int sig);
  // Passes sig on as Signal does and, when the child is stopped (by SIGSTOP, SIGTSTP, or the
  // SIGTTIN or SIGTTOU of a background process that uses its terminal), then continues it
  // with SIGCONT, as a shell does for a stopped job it signals: a stopped process acts on no
  // signal but SIGKILL until it is continued, and it then takes the pending one first. A
  // child that is not stopped gets sig alone.
  Error Forward(int sig);
  // Waits for a send in progress, then refuses every later one.
  void MarkFinished();
  // Waits for the child to end without reaping it, marks the handle finished, then reaps
  // it; the value is the wait status. Called once.
  Result<int> Wait();
  // Whether the child has ended, without waiting and without reaping it (true also when it
  // cannot be waited for at all, so that Wait then returns why).
  bool Ended();
  // Readable once the child has ended; invalid where the kernel offers no pidfd.
  int pidfd() const { return pidfd_.get(); }

 private:
  std::mutex mu_;
  bool finished_ = false;
  pid_t pid_;
  UniqueFd pidfd_;
  std::unique_ptr<ChildSignals> signals_;  // after pidfd_, which it may use
};

}  // namespace utils
