// The forwarder: signals held before the spawn, replayed after it, then passed on as they come.
#include "supervisor/signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "supervisor/command.h"
#include "supervisor/hooks.h"

namespace supervisor {

SignalsPropagator::SignalsPropagator(CommandObject& cmd)
    : Cmd(cmd),
      SubmitCachedSignalsState(&submit_state_),
      RunningState(&running_state_),
      current(&waiting_state_) {
  ::pthread_sigmask(SIG_SETMASK, nullptr, &caller_mask_);
  child_mask_ = caller_mask_;
}

SignalsPropagator::~SignalsPropagator() {
  if (started_) Stop();
}

utils::Error SignalsPropagator::Start() {
  if (!SignalsCh.valid() || !Started.valid()) {
    return utils::Error::FromErrno("signal forwarder: eventfd", EMFILE);
  }
  sigset_t forwarded;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGINT);
  sigaddset(&forwarded, SIGTERM);
  // The forwarder is the one thread that takes SIGINT and SIGTERM from here on: its own poll
  // is interrupted and it sends the signal on at once, instead of being woken up by another
  // thread first. Threads started from here on (the copiers) inherit the block. The handler
  // is in place before any thread takes them, so one that was pending since before our start
  // (blocked by the parent) is held and passed on like any other.
  ::pthread_sigmask(SIG_BLOCK, &forwarded, &caller_mask_);
  child_mask_ = caller_mask_;
  sigdelset(&child_mask_, SIGINT);
  sigdelset(&child_mask_, SIGTERM);
  if (notifyHook) notifyHook(SignalsCh, {SIGINT, SIGTERM});
  // Start returns only once the forwarder takes the signals. A signal pending since before
  // our start is delivered the moment the forwarder unblocks it: it must meet our handler
  // then, not the default action that Stop restores (a spawn can fail quickly).
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  try {
    Awaiter = utils::Thread([this, forwarded, &ready_mu, &ready_cv, &ready] {
      // Taken also when the parent started us with them blocked.
      ::pthread_sigmask(SIG_UNBLOCK, &forwarded, nullptr);
      {
        std::lock_guard lock(ready_mu);
        ready = true;
        ready_cv.notify_one();
      }
      while (!HandleSignals()) {
      }
    });
    std::unique_lock lock(ready_mu);
    ready_cv.wait(lock, [&] { return ready; });
  } catch (const std::exception& e) {
    // Without a forwarder nobody would pass signals on: leave their default effect alone.
    StopNotify(SignalsCh);
    ::pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
    return utils::Error(utils::ErrorKind::kOther, std::string("signal forwarder: ") + e.what());
  }
  started_ = true;
  return {};
}

void SignalsPropagator::Stop() {
  if (!started_) return;
  started_ = false;
  StopNotify(SignalsCh);
  SignalsCh.Close();
  Awaiter.join();
  // A signal that arrived after the forwarder ended is still pending here, and now meets the
  // disposition from before the registration.
  ::pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
}

bool SignalsPropagator::HandleSignals() { return current->HandleSignals(); }

bool SignalsPropagator::Send(int sig) {
  if (!Cmd.process) return false;
  Cmd.process->Forward(sig);
  return true;
}

bool Waiting::HandleSignals() {
  pollfd fds[2] = {{p_.Started.fd(), POLLIN, 0}, {p_.SignalsCh.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return true;
  }
  // A held signal is taken before the announcement, so nothing that arrived before the
  // spawn can be overtaken by one that arrives after it.
  if (fds[1].revents != 0) {
    if (int sig = p_.SignalsCh.TryTake()) {
      p_.SignalsQueue.push_back(sig);
      return false;
    }
  }
  if (fds[0].revents != 0 && p_.Started.closed()) {
    p_.current = p_.SubmitCachedSignalsState;
    return false;
  }
  return p_.SignalsCh.closed();
}

bool SubmitCachedState::HandleSignals() {
  for (int sig : p_.SignalsQueue) {
    if (!p_.Send(sig)) return true;
  }
  p_.SignalsQueue.clear();
  p_.current = p_.RunningState;
  return false;
}

bool Running::HandleSignals() {
  pollfd fd = {p_.SignalsCh.fd(), POLLIN, 0};
  for (;;) {
    // An interrupted poll means the handler has just run on this thread: look at once.
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return true;
    if (int sig = p_.SignalsCh.TryTake()) return !p_.Send(sig);
    if (p_.SignalsCh.closed()) return true;
  }
}

}  // namespace supervisor
