#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/fd.h"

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

// posix_spawn's attributes and file actions, built up step by step and destroyed on every
// way out. The first step that fails is kept, the steps after it do nothing, and Spawn
// returns that failure without starting anything, so callers need not check each step. The
// file actions run in the child in the order their steps were taken.
class SpawnPlan {
 public:
  SpawnPlan();
  ~SpawnPlan();
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Opens the null device on fd in the child, for reading or writing as flags say.
  SpawnPlan& OpenNull(int fd, int flags);
  // Duplicates our from onto the child's to.
  SpawnPlan& Dup2(int from, int to);
  // The signal mask the child starts with, whatever the calling thread blocks.
  SpawnPlan& SetSigmask(const sigset_t& mask);
  // A new process group for the child, its ID the child's PID.
  SpawnPlan& OwnProcessGroup();

  // The first failed step, if any.
  const Error& error() const { return error_; }

  // Starts file directly with argv (argv[0] as given) and our environment. posix_spawn, not
  // posix_spawnp: the file is already resolved, and glibc's path search would run a file the
  // kernel refuses to execute through /bin/sh. Every descriptor of ours not named in a step
  // is close-on-exec, so the child gets only those.
  Result<pid_t> Spawn(const std::string& file, const std::vector<std::string>& argv);

 private:
  // Keeps rc, an errno value, as the plan's failure unless one came first.
  void Check(int rc);
  void AddFlags(short flags);

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
  short flags_ = 0;
  Error error_;
};

// A pidfd for a child we have not reaped yet, or an invalid descriptor where the kernel
// offers none (old kernel, seccomp). Close-on-exec by the kernel.
UniqueFd OpenPidfd(pid_t pid);

}  // namespace utils
