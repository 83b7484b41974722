// Signals through a pidfd or the PID, and the wait that reaps only once sends are refused.
#include "utils/process/process_handle.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "utils/process/orphan_reaper.h"

namespace utils {

namespace {

// P_PIDFD (Linux 5.4), which the C library headers of the release build do not name.
constexpr idtype_t kWaitByPidfd = static_cast<idtype_t>(3);

// Through the pidfd where the kernel takes signals there, else by PID: the child is reaped
// only after MarkFinished, so its PID is still its own while sends are allowed.
class KernelSignals final : public ChildSignals {
 public:
  KernelSignals(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  int Send(int sig) override {
    if (pidfd_ >= 0 && pidfd_send_works_) {
      if (::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0) return 0;
      if (errno != ENOSYS && errno != EPERM) return errno;
      // A kernel or filter that refuses sending through a pidfd (some offer pidfd_open
      // alone).
      pidfd_send_works_ = false;
    }
    return ::kill(pid_, sig) == 0 ? 0 : errno;
  }

  // A stop shows to waitid(WSTOPPED) for as long as the child stays stopped, unless a wait
  // without WNOWAIT has collected the report: nothing here does (our own waits and the
  // orphan reaper's ask for exits only), and this look, with WNOWAIT and WNOHANG, neither
  // collects the report nor reaps nor blocks. By PID: no pidfd is needed, and a kernel
  // without waiting on a pidfd needs no fallback here.
  bool Stopped() override {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid == pid_ && info.si_code == CLD_STOPPED;
      }
      if (errno != EINTR) return false;
    }
  }

 private:
  pid_t pid_;
  int pidfd_;
  bool pidfd_send_works_ = true;
};

}  // namespace

ProcessHandle::ProcessHandle(pid_t pid, UniqueFd pidfd, std::unique_ptr<ChildSignals> signals)
    : pid_(pid), pidfd_(std::move(pidfd)), signals_(std::move(signals)) {
  if (!signals_) signals_ = std::make_unique<KernelSignals>(pid_, pidfd_.get());
}

Error ProcessHandle::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (finished_) return Error(ErrorKind::kOther, "process already finished");
  int err = signals_->Send(sig);
  if (err != 0) return Error::FromErrno("signal", err);
  return {};
}

Error ProcessHandle::Forward(int sig) {
  std::lock_guard lock(mu_);
  if (finished_) return Error(ErrorKind::kOther, "process already finished");
  int err = signals_->Send(sig);
  if (err != 0) return Error::FromErrno("signal", err);
  // The signal first, so that it is pending when the child goes on.
  if (!signals_->Stopped()) return {};
  err = signals_->Send(SIGCONT);
  if (err != 0) return Error::FromErrno("continue", err);
  return {};
}

void ProcessHandle::MarkFinished() {
  std::lock_guard lock(mu_);
  finished_ = true;
}

bool ProcessHandle::Ended() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid_;
    }
    if (errno != EINTR) return true;
  }
}

Result<int> ProcessHandle::Wait() {
  siginfo_t info;
  // Waiting by pidfd arrived a release after pidfd_open itself (5.4 against 5.3), and
  // filters and backports may refuse it alone: then wait by PID, which is as safe here
  // because nothing reaps the child but us.
  bool by_pidfd = pidfd_.valid();
  for (;;) {
    int rc = by_pidfd
                 ? ::waitid(kWaitByPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT)
                 : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (rc == 0) break;
    if (by_pidfd && (errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
      by_pidfd = false;
      continue;
    }
    if (errno != EINTR) {
      MarkFinished();
      return {0, Error::FromErrno("wait", errno)};
    }
  }
  MarkFinished();
  int status;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      ForgetChild(pid_);
      return {0, Error::FromErrno("wait", errno)};
    }
  }
  ForgetChild(pid_);
  return {status, {}};
}

}  // namespace utils
