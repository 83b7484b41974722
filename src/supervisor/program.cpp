// The process entry point: the start-up of each component, then the entry sequence.
#include <signal.h>
#include <sys/resource.h>

#include <exception>

#include "agent/config.h"
#include "sentry/hub.h"
#include "supervisor/main.h"
#include "utils/base/thread.h"
#include "utils/os.h"

namespace {

// The stack of the thread the run happens on: what programs commonly get, whatever the
// parent set.
constexpr size_t kRunStackSize = size_t{8} << 20;

void Run(int argc, char** argv) {
  // Each component sets itself up before the run; the release table comes first because
  // its one message must precede anything else the process writes.
  utils::Init();
  agent::Init();
  sentry::Init();
  supervisor::Init();
  supervisor::Main(argc, argv);
}

// Whether the main thread's stack may grow as far as the run needs: the usual case, where
// starting one more thread would only cost start-up time.
bool MainStackSuffices() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kRunStackSize;
}

}  // namespace

int main(int argc, char** argv) {
  if (MainStackSuffices()) {
    Run(argc, argv);
    return 1;  // osExit does not return
  }
  // The main thread's stack is whatever the parent's RLIMIT_STACK allows, less a random
  // offset of up to 8 KiB: with a limit of 16 KiB only a few KiB may be left. So the run
  // happens on a thread of a known stack size, and the main thread only waits, with every
  // signal blocked so that none is taken there.
  sigset_t all, inherited;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &inherited);
  try {
    utils::Thread run(
        [&] {
          ::pthread_sigmask(SIG_SETMASK, &inherited, nullptr);
          Run(argc, argv);
        },
        kRunStackSize);
    run.join();
  } catch (const std::exception&) {
    // No thread: run here, on what stack there is.
    ::pthread_sigmask(SIG_SETMASK, &inherited, nullptr);
    Run(argc, argv);
  }
  return 1;  // osExit does not return
}
