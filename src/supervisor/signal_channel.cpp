// The signal handler's one-slot channel and its registration.
#include "supervisor/signal_channel.h"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace supervisor {

namespace {

// The registration is process-wide, like the dispositions it replaces. The handler counts
// itself in before it looks at the target, so StopNotify can clear the target and then wait
// for the count to drop: a handler that saw the old target is then known to have finished.
std::atomic<SignalChannel*> g_target{nullptr};
std::atomic<int> g_in_handler{0};

struct Saved {
  int sig;
  struct sigaction action;
};
std::vector<Saved> g_saved;  // touched only by Notify and StopNotify, on one thread

void OnSignal(int sig) {
  int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (SignalChannel* ch = g_target.load()) ch->Deliver(sig);
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

}  // namespace

void SignalChannel::Deliver(int sig) {
  int empty = 0;
  if (slot_.compare_exchange_strong(empty, sig)) wake_.Post();
}

int SignalChannel::TryTake() {
  // A signal goes out before its wake-up is read: that read can wait for a later call.
  int sig = slot_.exchange(0);
  if (sig == 0) {
    wake_.Consume();
    sig = slot_.exchange(0);
  }
  return sig;
}

void Notify(SignalChannel& ch, const std::vector<int>& signals) {
  g_target.store(&ch);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  // No SA_RESTART: a blocking call of ours is interrupted instead and retries on EINTR
  // itself. That keeps delivery prompt also where the handler proper only runs once the
  // interrupted call has returned (as under the thread sanitizer, which defers handlers).
  sa.sa_flags = 0;
  sigfillset(&sa.sa_mask);
  for (int sig : signals) {
    Saved s{sig, {}};
    if (::sigaction(sig, &sa, &s.action) == 0) g_saved.push_back(s);
  }
}

void StopNotify(SignalChannel& ch) {
  if (g_target.load() != &ch) return;
  for (auto it = g_saved.rbegin(); it != g_saved.rend(); ++it) {
    ::sigaction(it->sig, &it->action, nullptr);
  }
  g_saved.clear();
  g_target.store(nullptr);
  while (g_in_handler.load() != 0) std::this_thread::yield();
}

}  // namespace supervisor
