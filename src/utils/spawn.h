#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/fd.h"

namespace utils {

// posix_spawn's attributes and file actions, destroyed on every way out.
class SpawnPlan {
 public:
  SpawnPlan();
  ~SpawnPlan();
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // 0, or the errno value of a failed initialisation.
  int status() const { return status_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
  int status_ = 0;
};

// The file a program name stands for: a name with a slash, or an empty one, as it is; any
// other name looked up along $PATH.
Result<std::string> ResolveProgram(const std::string& name);

// Starts file directly with argv (argv[0] as given) and our environment. posix_spawn, not
// posix_spawnp: the file is already resolved, and glibc's path search would run a file the
// kernel refuses to execute through /bin/sh.
Result<pid_t> SpawnFile(const std::string& file, const std::vector<std::string>& argv,
                        SpawnPlan& plan);

// A pidfd for a child we have not reaped yet, or an invalid descriptor where the kernel
// offers none (old kernel, seccomp). Close-on-exec by the kernel.
UniqueFd OpenPidfd(pid_t pid);

}  // namespace utils
