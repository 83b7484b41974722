// The spawn by vfork and raw system calls, and the PATH lookup.
#include "utils/process/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "utils/process/orphan_reaper.h"

extern char** environ;

namespace utils {

namespace {

bool IsExecutableFile(const std::string& candidate) {
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Everything the child needs, made ready by the parent: between vfork and exec the child
// shares the parent's memory and may not allocate, lock or call anything a sanitizer or the C
// library would track, so it makes raw system calls only.
struct ChildPlan {
  const char* file;
  char* const* argv;
  char* const* envp;
  const SpawnPlan::FdStep* steps;
  size_t step_count;
  bool own_group;
  const sigset_t* mask;
  int report_fd;  // close-on-exec: exec's success closes it, a failure writes its errno there
};

// The size of the kernel's signal set, which the rt_ signal calls take: 64 signals.
constexpr long kKernelSigsetSize = 8;

#if defined(__clang__)
#define CHILD_CODE __attribute__((disable_sanitizer_instrumentation, noinline))
#else
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#endif

[[noreturn]] CHILD_CODE void ChildFail(int report_fd) {
  int err = errno;
  while (::syscall(SYS_write, report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] CHILD_CODE void ChildMain(const ChildPlan& p) {
  // Every signal is blocked (the parent blocked them all for the vfork). A handler of ours
  // must never run here, where it would act on the parent's memory, so each caught signal
  // goes back to its default before any is unblocked; exec would reset them all the same.
  // Ignored ones stay ignored, as exec keeps them. The kernel's struct sigaction starts with
  // the handler on every architecture, and all zeroes is SIG_DFL with no flags and no mask.
  for (long sig = 1; sig <= 64; ++sig) {
    unsigned long old[8] = {};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, old, kKernelSigsetSize) != 0) continue;
    if (old[0] == reinterpret_cast<unsigned long>(SIG_DFL) ||
        old[0] == reinterpret_cast<unsigned long>(SIG_IGN)) {
      continue;
    }
    unsigned long dfl[8] = {};
    ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, kKernelSigsetSize);
  }
  if (p.own_group && ::syscall(SYS_setpgid, 0, 0) != 0) ChildFail(p.report_fd);
  for (size_t i = 0; i < p.step_count; ++i) {
    const SpawnPlan::FdStep& s = p.steps[i];
    if (s.from < 0) {
      // Not close-on-exec: it is either the target itself or closed below.
      long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", s.flags, 0);
      if (fd < 0) ChildFail(p.report_fd);
      if (fd != s.to) {
        if (::syscall(SYS_dup3, fd, s.to, 0) < 0) ChildFail(p.report_fd);
        ::syscall(SYS_close, fd);
      }
    } else if (s.from == s.to) {
      // Already in place: only the close-on-exec flag has to go.
      if (::syscall(SYS_fcntl, s.to, F_SETFD, 0) < 0) ChildFail(p.report_fd);
    } else if (::syscall(SYS_dup3, s.from, s.to, 0) < 0) {
      ChildFail(p.report_fd);
    }
  }
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, p.mask, nullptr, kKernelSigsetSize) != 0) {
    ChildFail(p.report_fd);
  }
  ::syscall(SYS_execve, p.file, p.argv, p.envp);
  ChildFail(p.report_fd);
}

// vfork, not the C library's clone: before 2.25 its clone wrapper writes the child's PID
// cache into the thread it shares with the parent, and vfork is made for this use on every
// version. Under user-mode emulation, and under the thread sanitizer, vfork is a plain fork,
// which the report pipe serves just as well.
CHILD_CODE pid_t ForkChild(const ChildPlan& plan) {
  pid_t pid = ::vfork();
  if (pid == 0) ChildMain(plan);
  return pid;
}

}  // namespace

std::vector<std::string> Argv(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Program Prepare(const std::string& name, const std::vector<std::string>& args) {
  Program p;
  if (name.empty() || name.find('/') != std::string::npos) {
    p.file = name;
  } else {
    auto found = LookPath(name, std::getenv("PATH"));
    p.file = std::move(found.value);
    p.lookup_error = std::move(found.error);
  }
  p.argv = Argv(name, args);
  return p;
}

Result<std::string> LookPath(const std::string& name, const char* path_env) {
  if (path_env != nullptr && *path_env != '\0') {
    std::string_view rest(path_env);
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      std::string candidate = dir.empty() ? "." : std::string(dir);
      candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return {std::move(candidate), {}};
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {
      {},
      Error(ErrorKind::kNotFound, "exec: \"" + name + "\": executable file not found in $PATH")};
}

void SpawnPlan::Check(int rc) {
  if (rc != 0 && !error_) error_ = Error::FromErrno("spawn setup", rc);
}

SpawnPlan& SpawnPlan::OpenNull(int fd, int flags) {
  if (!error_) Check(fd < 0 ? EBADF : 0);
  if (!error_) fd_steps_.push_back({-1, fd, flags});
  return *this;
}

SpawnPlan& SpawnPlan::Dup2(int from, int to) {
  if (!error_) Check(from < 0 || to < 0 ? EBADF : 0);
  if (!error_) fd_steps_.push_back({from, to, 0});
  return *this;
}

SpawnPlan& SpawnPlan::SetSigmask(const sigset_t& mask) {
  if (!error_) {
    mask_ = mask;
    set_mask_ = true;
  }
  return *this;
}

SpawnPlan& SpawnPlan::OwnProcessGroup() {
  if (!error_) own_group_ = true;
  return *this;
}

Result<pid_t> SpawnPlan::Spawn(const std::string& file, const std::vector<std::string>& argv) {
  if (error_) return {-1, error_};
  const std::string what = "fork/exec " + file;
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);

  // A source that is also a target of the steps (possible when our own standard streams
  // were closed at start) would be overwritten before its turn: move it out of the way.
  std::vector<FdStep> steps = fd_steps_;
  std::vector<UniqueFd> moved;
  int highest_target = -1;
  for (const FdStep& s : steps) highest_target = std::max(highest_target, s.to);
  for (FdStep& s : steps) {
    if (s.from < 0 || s.from == s.to || s.from > highest_target) continue;
    int fd = ::fcntl(s.from, F_DUPFD_CLOEXEC, highest_target + 1);
    if (fd < 0) return {-1, Error::FromErrno(what, errno)};
    moved.emplace_back(fd);
    s.from = fd;
  }

  auto [report, pipe_err] = MakePipe();
  if (pipe_err) return {-1, Error::Wrap(what, pipe_err)};

  sigset_t all, caller;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller);
  const ChildPlan plan{file.c_str(),
                       pointers.data(),
                       environ,
                       steps.data(),
                       steps.size(),
                       own_group_,
                       set_mask_ ? &mask_ : &caller,
                       report.write.get()};
  pid_t pid;
  int fork_errno;
  {
    // Held across the vfork until the child is registered as ours, so that the orphan reaper
    // of a process 1, which decides under the same lock, can never collect it
    // (utils/process/orphan_reaper.h).
    std::unique_lock<std::mutex> children = ChildrenLock();
    pid = ForkChild(plan);
    fork_errno = errno;
    if (pid > 0) AddChild(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  report.write.reset();
  if (pid < 0) return {-1, Error::FromErrno(what, fork_errno)};

  // End of input: exec closed the report pipe. Anything else is exec's errno.
  int exec_errno = 0;
  auto [n, read_err] =
      ReadSome(report.read.get(), reinterpret_cast<char*>(&exec_errno), sizeof exec_errno);
  if (read_err || n == 0) return {pid, {}};
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ForgetChild(pid);
  return {-1, Error::FromErrno(what, n == sizeof exec_errno ? exec_errno : EIO)};
}

UniqueFd OpenPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace utils
