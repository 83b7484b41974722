#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "supervisor/signaller.h"
#include "utils/error.h"
#include "utils/thread.h"

namespace supervisor {

struct CommandObject;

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
  // How many signals have been taken so far.
  int taken() const { return taken_.load(); }
  // Readable when a signal may be waiting or the channel has been closed.
  int fd() const { return wake_.fd(); }
  bool valid() const { return wake_.valid(); }

 private:
  std::atomic<int> slot_{0};
  std::atomic<int> taken_{0};
  Signaller wake_;
};

// A count of running tasks that can be waited down to zero.
class TaskCounter {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Registers ch to receive the listed signals: while registered they do not have their
// default effect (nor stay ignored) and are delivered into ch instead.
extern std::function<void(SignalChannel& ch, const std::vector<int>& signals)> notifyHook;

// The platform binding of notifyHook.
void Notify(SignalChannel& ch, const std::vector<int>& signals);
// Undoes Notify for ch, restoring the dispositions found at registration, and returns only
// when no delivery into ch is in progress. Does nothing for a channel never registered.
void StopNotify(SignalChannel& ch);

class SignalsPropagator;

class SignalsPropagatorState {
 public:
  virtual ~SignalsPropagatorState() = default;
  // One step of the forwarder; true when it is finished.
  virtual bool HandleSignals() = 0;
};

class Waiting final : public SignalsPropagatorState {
 public:
  explicit Waiting(SignalsPropagator& p) : p_(p) {}
  bool HandleSignals() override;

 private:
  SignalsPropagator& p_;
};

class SubmitCachedState final : public SignalsPropagatorState {
 public:
  explicit SubmitCachedState(SignalsPropagator& p) : p_(p) {}
  bool HandleSignals() override;

 private:
  SignalsPropagator& p_;
};

class Running final : public SignalsPropagatorState {
 public:
  explicit Running(SignalsPropagator& p) : p_(p) {}
  bool HandleSignals() override;

 private:
  SignalsPropagator& p_;
};

// Forwards SIGINT and SIGTERM to the child: those that arrive before the spawn are held and
// replayed in order right after it, later ones are passed on as they come.
class SignalsPropagator final : public SignalsPropagatorState {
 public:
  explicit SignalsPropagator(CommandObject& cmd);
  ~SignalsPropagator() override;
  SignalsPropagator(const SignalsPropagator&) = delete;
  SignalsPropagator& operator=(const SignalsPropagator&) = delete;

  // Blocks SIGINT and SIGTERM in the calling thread, registers SignalsCh through notifyHook,
  // then starts the forwarder task, the one thread that takes them (whatever mask the
  // process inherited). When the task or its wake-ups cannot be made, all of this is undone
  // and the error returned: the command must then not be started, since nobody would pass
  // signals on to it.
  utils::Error Start();
  // Unregisters SignalsCh, closes it and waits for the forwarder task to end.
  void Stop();
  // Closes Started: the spawn has succeeded.
  void Announce() { Started.Close(); }
  // The signal mask the caller had before Start. Valid between Start and Stop.
  const sigset_t& callerMask() const { return caller_mask_; }
  // The mask for the child to start with: the caller's, without SIGINT and SIGTERM, so the
  // signals passed on can take effect even when the supervisor was started with them
  // blocked. Valid between Start and Stop.
  const sigset_t& childMask() const { return child_mask_; }
  bool HandleSignals() override;

  TaskCounter Awaiter;
  std::vector<int> SignalsQueue;
  SignalChannel SignalsCh;
  // The start announcement, only ever closed.
  Signaller Started;
  CommandObject& Cmd;
  SignalsPropagatorState* SubmitCachedSignalsState;
  SignalsPropagatorState* RunningState;
  SignalsPropagatorState* current;

 private:
  // Sends sig to the child through its handle, ignoring failures.
  friend class SubmitCachedState;
  friend class Running;
  bool Send(int sig);

  SubmitCachedState submit_state_{*this};
  Running running_state_{*this};
  Waiting waiting_state_{*this};
  utils::Thread task_;
  bool started_ = false;
  sigset_t caller_mask_;
  sigset_t child_mask_;
};

}  // namespace supervisor
