// Runs a program for its output, killing it at its bounds.
#include "utils/process/program_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <utility>

#include "utils/base/fd.h"
#include "utils/process/process_handle.h"
#include "utils/process/spawn.h"

namespace utils {

ExecCommandFn ExecCommand = DefaultExecCommand;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 32768;
constexpr int kExitPollMs = 10;

// A started query and what became of it, over the one process handle. Whoever leaves early,
// by a return or an exception, kills and collects it, so no child is left running or as a
// zombie.
class Child {
 public:
  explicit Child(pid_t pid) : handle_(pid, OpenPidfd(pid)) {}
  ~Child() {
    if (!collected_) Kill();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Readable once the child has ended; invalid without a pidfd (old kernel, seccomp).
  int pidfd() const { return handle_.pidfd(); }
  bool collected() const { return collected_; }
  int status() const { return status_; }
  const Error& wait_error() const { return wait_error_; }

  // Collects the child if it has ended.
  void TryCollect() {
    if (handle_.Ended()) Collect();
  }
  // The PID cannot have been reused yet: the child has not been collected.
  void Kill() {
    handle_.Signal(SIGKILL);
    Collect();
  }

 private:
  void Collect() {
    auto [status, err] = handle_.Wait();
    status_ = status;
    wait_error_ = std::move(err);
    collected_ = true;
  }

  ProcessHandle handle_;
  int status_ = 0;
  bool collected_ = false;
  Error wait_error_;
};

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

class ProgramRun final : public Outputter {
 public:
  ProgramRun(const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds time_limit)
      : program_(Prepare(program, args)), time_limit_(time_limit) {}

  Result<std::string> Output() override {
    if (program_.lookup_error) return {{}, program_.lookup_error};
    if (started_) return {{}, Error(ErrorKind::kOther, "exec: already started")};
    started_ = true;
    const auto deadline = Clock::now() + time_limit_;

    auto [pipe, pipe_err] = MakePipe();
    if (pipe_err) return {{}, std::move(pipe_err)};
    auto [pid, spawn_err] = Start(pipe.write.get());
    if (spawn_err) return {{}, std::move(spawn_err)};
    Child child(pid);
    pipe.write.reset();  // so the end of the child's output shows as end of file

    Result<std::string> result = Drain(child, pipe.read, deadline);
    if (result.error) return result;  // ~Child kills and collects
    if (child.wait_error()) {
      result.error = child.wait_error();
    } else if (!WIFEXITED(child.status()) || WEXITSTATUS(child.status()) != 0) {
      result.error = Error::Exit(child.status());
    }
    return result;
  }

 private:
  // Standard input and standard error from and to the null device, standard output into
  // out_fd, and no signal blocked in the child whatever the calling thread blocks.
  Result<pid_t> Start(int out_fd) {
    sigset_t none;
    sigemptyset(&none);
    SpawnPlan plan;
    plan.OpenNull(STDIN_FILENO, O_RDONLY)
        .Dup2(out_fd, STDOUT_FILENO)
        .OpenNull(STDERR_FILENO, O_WRONLY)
        .SetSigmask(none);
    return plan.Spawn(program_.file, program_.argv);
  }

  // The child's output until both it and the child have ended, within the time limit and
  // the output bound; past either, the child is killed and the error says which.
  Result<std::string> Drain(Child& child, UniqueFd& out_fd, Clock::time_point deadline) {
    Result<std::string> result;
    std::string& out = result.value;
    while (out_fd.valid() || !child.collected()) {
      int wait_ms = MillisecondsLeft(deadline);
      if (wait_ms == 0) {
        // Also when the child has ended but something it started still holds the pipe.
        if (!child.collected()) child.Kill();
        result.error = Failure("no end within " + std::to_string(time_limit_.count()) + " ms");
        return result;
      }
      pollfd fds[2];
      nfds_t n = 0;
      int out_slot = -1, exit_slot = -1;
      if (out_fd.valid()) {
        out_slot = static_cast<int>(n);
        fds[n++] = {out_fd.get(), POLLIN, 0};
      }
      if (!child.collected()) {
        if (child.pidfd() >= 0) {
          exit_slot = static_cast<int>(n);
          fds[n++] = {child.pidfd(), POLLIN, 0};
        } else {
          // Without a pidfd the end of the child is noticed by looking this often.
          wait_ms = std::min(wait_ms, kExitPollMs);
        }
      }
      int ready = ::poll(fds, n, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        result.error = Error::FromErrno("poll", errno);
        return result;
      }
      if (out_slot >= 0 && fds[out_slot].revents != 0) {
        result.error = ReadMore(child, out_fd, out);
        if (result.error) return result;
      }
      if (!child.collected() && (exit_slot < 0 || fds[exit_slot].revents != 0)) {
        child.TryCollect();
      }
    }
    return result;
  }

  // Appends what the pipe holds to out, closing out_fd at its end. One byte past the bound
  // is asked for, to tell output of exactly that size from more; more is an error.
  Error ReadMore(Child& child, UniqueFd& out_fd, std::string& out) {
    size_t had = out.size();
    size_t want = std::min(kReadChunk, kOutputSizeLimit + 1 - had);
    out.resize(had + want);
    auto [got, read_err] = ReadSome(out_fd.get(), out.data() + had, want);
    out.resize(had + got);
    if (read_err) return read_err;
    if (out.size() > kOutputSizeLimit) {
      if (!child.collected()) child.Kill();
      out.resize(kOutputSizeLimit);
      return Failure("more than " + std::to_string(kOutputSizeLimit) + " bytes of output");
    }
    if (got == 0) out_fd.reset();
    return {};
  }

  Error Failure(const std::string& what) const {
    return Error(ErrorKind::kOther, "exec \"" + program_.argv[0] + "\": " + what);
  }

  Program program_;
  std::chrono::milliseconds time_limit_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Outputter> ProgramOutputter(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds time_limit) {
  return std::make_unique<ProgramRun>(program, args, time_limit);
}

std::unique_ptr<Outputter> DefaultExecCommand(const std::string& program,
                                              const std::vector<std::string>& args) {
  return ProgramOutputter(program, args, kOutputTimeLimit);
}

Result<std::string> CollectOutput(const std::string& program,
                                  const std::vector<std::string>& args) {
  try {
    if (!ExecCommand) return {{}, Error(ErrorKind::kOther, "exec: no command factory bound")};
    std::unique_ptr<Outputter> command = ExecCommand(program, args);
    if (!command) return {{}, Error(ErrorKind::kOther, "exec: the factory made no command")};
    auto r = command->Output();
    if (r.error) return {{}, std::move(r.error)};
    return r;
  } catch (const std::exception& e) {
    return {{}, Error(ErrorKind::kOther, std::string("exec: ") + e.what())};
  }
}

}  // namespace utils
