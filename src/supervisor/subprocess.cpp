// Runs the child: the spawn, the copying tasks, the wait and the mapping of its status.
#include "supervisor/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "supervisor/hooks.h"
#include "supervisor/signals.h"
#include "utils/base/quote.h"
#include "utils/passthrough/copier.h"
#include "utils/process/spawn.h"

namespace supervisor {

namespace {

utils::Error Spawn(CommandObject& cmd, const utils::Pipe& out, const utils::Pipe& err,
                   const sigset_t& child_mask) {
  utils::SpawnPlan plan;
  // A process group of its own, so a terminal's Ctrl-C reaches the child once, through
  // the forwarder, not twice. It is not made the terminal's foreground group.
  plan.OwnProcessGroup()
      // The mask the supervisor itself was given, not the one it uses while forwarding.
      .SetSigmask(child_mask)
      .OpenNull(STDIN_FILENO, O_RDONLY)
      .Dup2(out.write.get(), STDOUT_FILENO)
      .Dup2(err.write.get(), STDERR_FILENO);
  auto [pid, spawn_err] = plan.Spawn(cmd.program.file, cmd.program.argv);
  if (spawn_err) return std::move(spawn_err);
  // The child cannot be reaped by anyone but us, so its PID is still its own here.
  cmd.process.emplace(pid, utils::OpenPidfd(pid));
  return {};
}

}  // namespace

ExecResult MapWaitResult(const utils::Error& wait_result) {
  if (!wait_result) return {0, {}};
  if (wait_result.kind() != utils::ErrorKind::kExit) return {1, wait_result};
  utils::WaitStatus ws = utils::DecodeWaitStatus(wait_result.wait_status());
  switch (ws.how) {
    case utils::WaitStatus::How::kExited:
      return {ws.number, wait_result};
    case utils::WaitStatus::How::kSignaled:
      return {128 + ws.number, wait_result};
    case utils::WaitStatus::How::kOther:
      break;
  }
  return {255, utils::Error::Wrap("failed to get subprocess return code", wait_result)};
}

ExecResult Subprocess::Execute(utils::Writer& stdout_writer, utils::Writer& stderr_writer) {
  CommandObject cmd;
  cmd.program = utils::Prepare(path, args);

  SignalsPropagator propagator(cmd);
  utils::Error start_err = propagator.Start();

  if (testSlowStart) testSlowStart();

  // Everything the output needs on its way (pipes, copying tasks) is made before the spawn.
  // When any of it cannot be made, the command is not started at all: a command started
  // without it could lose its output or be killed by SIGPIPE at its first write.
  utils::Error spawn_err = start_err ? start_err : cmd.program.lookup_error;
  utils::Pipe out, err;
  if (!spawn_err) {
    auto p = utils::MakePipe();
    spawn_err = std::move(p.error);
    out = std::move(p.value);
  }
  if (!spawn_err) {
    auto p = utils::MakePipe();
    spawn_err = std::move(p.error);
    err = std::move(p.value);
  }
  std::atomic<int> order{0};
  std::optional<utils::Copier> out_copier, err_copier;
  if (!spawn_err) {
    out_copier.emplace(std::move(out.read), stdout_writer, order);
    err_copier.emplace(std::move(err.read), stderr_writer, order);
    spawn_err = out_copier->Start();
  }
  if (!spawn_err) spawn_err = err_copier->Start();
  if (!spawn_err) spawn_err = Spawn(cmd, out, err, propagator.childMask());
  // Ours are the last write ends once the child has its own (or has none): without them the
  // copying tasks see the end of input when the child's output ends, or at once.
  out.write.reset();
  err.write.reset();
  if (spawn_err) {
    if (out_copier) out_copier->Join();
    if (err_copier) err_copier->Join();
    propagator.Stop();
    return {1, std::move(spawn_err)};
  }

  if (testStarted) testStarted();
  propagator.Announce();

  // The child has ended when the wait returns, but its output is complete only once both
  // pipes are at end of input: something it started may still hold them open. Forwarding
  // ends with the child, so that meanwhile SIGINT and SIGTERM have their effect on us again.
  auto [status, wait_err] = cmd.process->Wait();
  propagator.Stop();
  out_copier->Join();
  err_copier->Join();

  if (!wait_err && status != 0) wait_err = utils::Error::Exit(status);
  if (!wait_err) {
    const utils::Copier* first = nullptr;
    for (const utils::Copier* c : {&*out_copier, &*err_copier}) {
      if (c->error() && (first == nullptr || c->seq() < first->seq())) first = c;
    }
    if (first != nullptr) wait_err = first->error();
  }
  return MapWaitResult(wait_err);
}

std::string Subprocess::String() const { return utils::QuoteList(utils::Argv(path, args)); }

}  // namespace supervisor
