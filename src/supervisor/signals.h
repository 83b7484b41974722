// Signal forwarding: the forwarder task and its states.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <vector>

#include "supervisor/doorbell.h"
#include "supervisor/signal_channel.h"
#include "utils/base/error.h"
#include "utils/base/thread.h"

namespace supervisor {

struct CommandObject;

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
  // The mask for the child to start with: the caller's, without SIGINT and SIGTERM, so the
  // signals passed on can take effect even when the supervisor was started with them
  // blocked. Valid between Start and Stop.
  const sigset_t& childMask() const { return child_mask_; }
  bool HandleSignals() override;

  // The forwarder task; Stop waits for its end by joining it.
  utils::Thread Awaiter;
  std::vector<int> SignalsQueue;
  SignalChannel SignalsCh;
  // The start announcement, only ever closed.
  Doorbell Started;
  CommandObject& Cmd;
  SignalsPropagatorState* SubmitCachedSignalsState;
  SignalsPropagatorState* RunningState;
  SignalsPropagatorState* current;

 private:
  // Sends sig to the child through its handle, ignoring failures, and continues the child
  // when it is stopped (ProcessHandle::Forward), so that the signal takes effect.
  friend class SubmitCachedState;
  friend class Running;
  bool Send(int sig);

  SubmitCachedState submit_state_{*this};
  Running running_state_{*this};
  Waiting waiting_state_{*this};
  bool started_ = false;
  sigset_t caller_mask_;
  sigset_t child_mask_;
};

}  // namespace supervisor
