// The handle of a running child: signals that never reach a reused PID, and the wait.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <utility>

#include "utils/base/error.h"
#include "utils/base/fd.h"

namespace utils {

// The running child: its PID and the one way to signal it. Signals go through a pidfd
// where the kernel offers one. Once the wait has seen the child end, MarkFinished refuses
// all further sends; the child is reaped only after that, so no signal can ever reach a
// process that has been given the child's PID since.
class ProcessHandle {
 public:
  ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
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
  // Sends through the pidfd, else by PID; returns 0 or an errno value. Called with mu_ held.
  int SendLocked(int sig);
  // Whether the child is stopped now. Called with mu_ held.
  bool StoppedLocked();

  std::mutex mu_;
  bool finished_ = false;
  bool pidfd_send_works_ = true;
  pid_t pid_;
  UniqueFd pidfd_;
  // Tests put a recorder in place of the sends (a stand-in child, never stopped), to see the
  // order in which signals are sent: a real child takes signals that are pending together in
  // the order of their numbers.
  friend struct ProcessHandleTestAccess;
  std::function<int(int sig)> send_;
};

}  // namespace utils
