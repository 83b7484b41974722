/*
 * Turns a program name into a file to run and starts it through posix_spawn. Prepare resolves the
 * name with LookPath and builds the argument vector; a SpawnPlan gathers the child's descriptors,
 * signal mask and process group in posix_spawn's own objects, which Spawn then uses. error_ ties
 * the steps together: each setup call reports through Check, and once one has failed the later
 * steps and Spawn skip their work.
 */
#include "utils/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

namespace utils {

namespace {

bool IsExecutableFile(const std::string& candidate) {
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return false;
  // stat follows symbolic links, so a link to an executable counts. One execute bit is enough,
  // whoever it is for, so exec may still refuse a file accepted here.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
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
      // "/a::/b" and the name x give /a/x, ./x and /b/x in turn. After a trailing colon the rest
      // is empty, so ./x is tried last.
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

SpawnPlan::SpawnPlan() {
  int rc = ::posix_spawnattr_init(&attr_);
  // The destructor may destroy only what was initialised, so each object's success is noted apart.
  attr_ok_ = rc == 0;
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_init(&actions_);
    actions_ok_ = rc == 0;
  }
  Check(rc);
}

SpawnPlan::~SpawnPlan() {
  if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
}

void SpawnPlan::Check(int rc) {
  if (rc != 0 && !error_) error_ = Error::FromErrno("posix_spawn setup", rc);
}

void SpawnPlan::AddFlags(short flags) {
  // setflags replaces the whole set, so the earlier flags go in again: a mask step and then a
  // group step end with both bits set.
  flags_ = static_cast<short>(flags_ | flags);
  Check(::posix_spawnattr_setflags(&attr_, flags_));
}

SpawnPlan& SpawnPlan::OpenNull(int fd, int flags) {
  if (!error_) Check(::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0));
  return *this;
}

SpawnPlan& SpawnPlan::Dup2(int from, int to) {
  if (!error_) Check(::posix_spawn_file_actions_adddup2(&actions_, from, to));
  return *this;
}

SpawnPlan& SpawnPlan::SetSigmask(const sigset_t& mask) {
  if (!error_) Check(::posix_spawnattr_setsigmask(&attr_, &mask));
  if (!error_) AddFlags(POSIX_SPAWN_SETSIGMASK);
  return *this;
}

SpawnPlan& SpawnPlan::OwnProcessGroup() {
  // Group 0: the child's own PID.
  if (!error_) Check(::posix_spawnattr_setpgroup(&attr_, 0));
  if (!error_) AddFlags(POSIX_SPAWN_SETPGROUP);
  return *this;
}

Result<pid_t> SpawnPlan::Spawn(const std::string& file, const std::vector<std::string>& argv) {
  if (error_) return {-1, error_};
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  // The pointers lead into argv's strings, which outlive the call; the null ends the vector.
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, file.c_str(), &actions_, &attr_, pointers.data(), environ);
  // posix_spawn returns its error number and need not set errno.
  if (rc != 0) return {-1, Error::FromErrno("fork/exec " + file, rc)};
  return {pid, {}};
}

UniqueFd OpenPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace utils
