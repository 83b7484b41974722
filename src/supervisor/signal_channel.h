// What signal handlers run: the one-slot signal channel and its registration.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <vector>

#include "supervisor/doorbell.h"

// The part of signal forwarding that signal handlers run: a one-slot channel and the
// process-wide registration that delivers SIGINT and SIGTERM into it. Everything here that a
// handler calls is async-signal-safe; the forwarder's state machine (signals.h) reads the
// channel from a thread.
namespace supervisor {

// A queue of signals with room for one. Deliver never blocks and drops a signal that finds
// the slot taken, so it is safe to call from a signal handler. Readers wait on fd().
class SignalChannel {
 public:
  // Async-signal-safe.
  void Deliver(int sig);
  // Takes the waiting signal, or 0 when there is none.
  int TryTake();
  void Close() { wake_.Close(); }
  bool closed() const { return wake_.closed(); }
  // Readable when a signal may be waiting or the channel has been closed.
  int fd() const { return wake_.fd(); }
  bool valid() const { return wake_.valid(); }

 private:
  // Tests look at the slot to wait until the forwarder has taken what they sent.
  friend struct SignalChannelTestAccess;
  std::atomic<int> slot_{0};
  Doorbell wake_;
};

// The platform binding of notifyHook (hooks.h).
void Notify(SignalChannel& ch, const std::vector<int>& signals);
// Undoes Notify for ch, restoring the dispositions found at registration, and returns only
// when no delivery into ch is in progress. Does nothing for a channel never registered.
void StopNotify(SignalChannel& ch);

}  // namespace supervisor
