// Starting a process: the PATH lookup, the argv, and a plan of steps for the child.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/base/error.h"
#include "utils/base/fd.h"

namespace utils {

// A program as it is started: the file to execute and the argument vector.
struct Program {
  // A name with a slash, or an empty one, as it is; any other name as LookPath found it
  // along $PATH (empty when it found nothing).
  std::string file;
  Error lookup_error;  // why LookPath found nothing; starting the program fails with it
  std::vector<std::string> argv;
};

// The argument vector for name and args: the name as given (not the file it stands for),
// then args.
std::vector<std::string> Argv(const std::string& name, const std::vector<std::string>& args);

// The file name stands for, looked up now, and Argv(name, args).
Program Prepare(const std::string& name, const std::vector<std::string>& args);

// The first "dir/name" along path_env (a PATH value; null or empty means no directories,
// an empty entry the current directory) that exists, is not a directory and has any execute
// bit set. ErrorKind::kNotFound when there is none.
Result<std::string> LookPath(const std::string& name, const char* path_env);

// How a child is set up and started, built up step by step. The first step that fails is
// kept, the steps after it do nothing, and Spawn returns that failure without starting
// anything, so callers need not check each step. The descriptor steps run in the child in the
// order they were taken.
class SpawnPlan {
 public:
  SpawnPlan() = default;
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Opens the null device on fd in the child, for reading or writing as flags say.
  SpawnPlan& OpenNull(int fd, int flags);
  // Duplicates our from onto the child's to.
  SpawnPlan& Dup2(int from, int to);
  // The signal mask the child starts with, whatever the calling thread blocks. Without this
  // step the child starts with the calling thread's mask.
  SpawnPlan& SetSigmask(const sigset_t& mask);
  // A new process group for the child, its ID the child's PID.
  SpawnPlan& OwnProcessGroup();

  // The first failed step, if any.
  const Error& error() const { return error_; }

  // Starts file directly with argv (argv[0] as given) and our environment, and returns only
  // once the child has either become the program or failed to: a file the kernel refuses to
  // execute is this call's error, with exec's own errno, on every C library and under
  // user-mode emulation alike (a C library's posix_spawn may instead report it as the child's
  // exit status 127), and the failed child has been collected. No shell is ever tried in the
  // file's place. Signal handlers do not run in the child; it starts with every caught
  // signal at its default action and ignored ones still ignored. Every descriptor of ours
  // not named in a step is close-on-exec, so the child gets only those.
  Result<pid_t> Spawn(const std::string& file, const std::vector<std::string>& argv);

  // One descriptor step, as the child carries it out.
  struct FdStep {
    int from;   // our descriptor, or -1 to open the null device
    int to;     // the child's descriptor
    int flags;  // open flags for the null device
  };

 private:
  // Keeps rc, an errno value, as the plan's failure unless one came first.
  void Check(int rc);

  std::vector<FdStep> fd_steps_;
  bool set_mask_ = false;
  sigset_t mask_{};
  bool own_group_ = false;
  Error error_;
};

// A pidfd for a child we have not reaped yet, or an invalid descriptor where the kernel
// offers none (old kernel, seccomp). Close-on-exec by the kernel.
UniqueFd OpenPidfd(pid_t pid);

}  // namespace utils
