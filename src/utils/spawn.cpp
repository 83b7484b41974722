#include "utils/spawn.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/exec.h"

extern char** environ;

namespace utils {

SpawnPlan::SpawnPlan() {
  int rc = ::posix_spawnattr_init(&attr_);
  attr_ok_ = rc == 0;
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_init(&actions_);
    actions_ok_ = rc == 0;
  }
  status_ = rc;
}

SpawnPlan::~SpawnPlan() {
  if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
}

Result<std::string> ResolveProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {name, {}};
  return LookPath(name, std::getenv("PATH"));
}

Result<pid_t> SpawnFile(const std::string& file, const std::vector<std::string>& argv,
                        SpawnPlan& plan) {
  if (plan.status() != 0) return {-1, Error::FromErrno("posix_spawn setup", plan.status())};
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, file.c_str(), plan.actions(), plan.attr(), pointers.data(), environ);
  if (rc != 0) return {-1, Error::FromErrno("fork/exec " + file, rc)};
  return {pid, {}};
}

UniqueFd OpenPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace utils
