// Registers our children and collects the orphans a process 1 inherits.
#include "utils/process/orphan_reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <string>
#include <vector>

#include "utils/base/thread.h"

namespace utils {

namespace {

struct Children {
  std::mutex mu;
  std::condition_variable changed;  // a child was added or forgotten
  std::vector<pid_t> ours;
  unsigned long added = 0;

  bool Ours(pid_t pid) const { return std::find(ours.begin(), ours.end(), pid) != ours.end(); }
};

// Never destroyed: the reaper may still use it while the process exits.
Children& State() {
  static Children* children = new Children;
  return *children;
}

void ReapOrphans() {
  Children& c = State();
  for (;;) {
    unsigned long added;
    {
      std::lock_guard lock(c.mu);
      added = c.added;
    }
    // Looks without collecting: the child may be one of ours.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) return;
      // No child at all: orphans can only come from a child we start later.
      std::unique_lock lock(c.mu);
      c.changed.wait(lock, [&] { return c.added != added; });
      continue;
    }
    std::unique_lock lock(c.mu);
    if (c.Ours(info.si_pid)) {
      // Its owner collects it; until then it would be found first again.
      c.changed.wait(lock, [&] { return !c.Ours(info.si_pid); });
      continue;
    }
    int status;
    while (::waitpid(info.si_pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

std::unique_lock<std::mutex> ChildrenLock() { return std::unique_lock(State().mu); }

void AddChild(pid_t pid) {
  Children& c = State();
  try {
    c.ours.push_back(pid);
  } catch (const std::exception&) {
    // Out of memory: the child goes unprotected from the reaper, whose process 1 alone has.
  }
  ++c.added;
  c.changed.notify_all();
}

void ForgetChild(pid_t pid) {
  Children& c = State();
  std::lock_guard lock(c.mu);
  auto it = std::find(c.ours.begin(), c.ours.end(), pid);
  if (it == c.ours.end()) return;
  c.ours.erase(it);
  c.changed.notify_all();
}

Error StartOrphanReaper() {
  try {
    Thread reaper([] {
      // Signals are for the forwarder and the run to take, never this thread.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
      ReapOrphans();
    });
    reaper.detach();
  } catch (const std::exception& e) {
    return Error(ErrorKind::kOther, std::string("orphan reaper: ") + e.what());
  }
  return {};
}

}  // namespace utils
