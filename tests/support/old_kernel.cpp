// Runs a program as an older kernel would: every system call that Linux added after the chosen
// release fails, and so do the call variants it did not know yet.
//   old_kernel 3.10 PROGRAM [ARG...]   calls after 3.10 fail with ENOSYS, waitid(P_PIDFD)
//                                      with EINVAL
//   old_kernel 5.3 PROGRAM [ARG...]    the same from 5.4 on: pidfd_open is there, waiting on
//                                      a pidfd is not
//   old_kernel eperm PROGRAM [ARG...]  the pidfd calls and getrandom fail with EPERM, as some
//                                      container profiles answer calls they do not allow
// The filter is inherited by everything the program starts. Exits 125 with a line starting
// "old_kernel:" when it cannot be installed.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Release {
  int major;
  int minor;
  bool operator>(const Release& o) const {
    return major != o.major ? major > o.major : minor > o.minor;
  }
};

// The system calls added after Linux 3.10, with the release that added each. A name this
// libseccomp does not know, or that this architecture lacks, is passed over.
struct Added {
  const char* name;
  Release since;
};
constexpr Added kAdded[] = {
    {"sched_setattr", {3, 14}},
    {"sched_getattr", {3, 14}},
    {"renameat2", {3, 15}},
    {"seccomp", {3, 17}},
    {"getrandom", {3, 17}},
    {"memfd_create", {3, 17}},
    {"kexec_file_load", {3, 17}},
    {"bpf", {3, 18}},
    {"execveat", {3, 19}},
    {"userfaultfd", {4, 3}},
    {"membarrier", {4, 3}},
    {"mlock2", {4, 4}},
    {"copy_file_range", {4, 5}},
    {"preadv2", {4, 6}},
    {"pwritev2", {4, 6}},
    {"pkey_mprotect", {4, 9}},
    {"pkey_alloc", {4, 9}},
    {"pkey_free", {4, 9}},
    {"statx", {4, 11}},
    {"io_pgetevents", {4, 18}},
    {"rseq", {4, 18}},
    {"pidfd_send_signal", {5, 1}},
    {"io_uring_setup", {5, 1}},
    {"io_uring_enter", {5, 1}},
    {"io_uring_register", {5, 1}},
    {"open_tree", {5, 2}},
    {"move_mount", {5, 2}},
    {"fsopen", {5, 2}},
    {"fsconfig", {5, 2}},
    {"fsmount", {5, 2}},
    {"fspick", {5, 2}},
    {"pidfd_open", {5, 3}},
    {"clone3", {5, 3}},
    {"openat2", {5, 6}},
    {"pidfd_getfd", {5, 6}},
    {"faccessat2", {5, 8}},
    {"close_range", {5, 9}},
    {"process_madvise", {5, 10}},
    {"epoll_pwait2", {5, 11}},
    {"mount_setattr", {5, 12}},
    {"landlock_create_ruleset", {5, 13}},
    {"landlock_add_rule", {5, 13}},
    {"landlock_restrict_self", {5, 13}},
    {"memfd_secret", {5, 14}},
    {"quotactl_fd", {5, 14}},
    {"process_mrelease", {5, 15}},
    {"futex_waitv", {5, 16}},
    {"set_mempolicy_home_node", {5, 17}},
    {"cachestat", {6, 5}},
    {"fchmodat2", {6, 6}},
    {"map_shadow_stack", {6, 6}},
    {"statmount", {6, 8}},
    {"listmount", {6, 8}},
    {"lsm_get_self_attr", {6, 8}},
    {"lsm_set_self_attr", {6, 8}},
    {"lsm_list_modules", {6, 8}},
    {"mseal", {6, 10}},
    {"setxattrat", {6, 13}},
    {"getxattrat", {6, 13}},
    {"listxattrat", {6, 13}},
    {"removexattrat", {6, 13}},
};
// waitid's P_PIDFD id type arrived in 5.4; an older kernel refuses the unknown type.
constexpr Release kWaitidPidfd = {5, 4};
constexpr int kPPidfd = 3;

// The calls a program makes for the pidfd and getrandom features, refused outright.
constexpr const char* kRefusedByProfile[] = {"pidfd_open", "pidfd_send_signal", "getrandom"};

int Fail(const std::string& what, int err) {
  std::fprintf(stderr, "old_kernel: %s: %s\n", what.c_str(), std::strerror(err));
  return 125;
}

// libseccomp returns negative errno values.
bool Rule(scmp_filter_ctx ctx, uint32_t action, const char* name, std::string* failed) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return true;
  if (seccomp_rule_add(ctx, action, nr, 0) != 0) {
    *failed = name;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: old_kernel 3.10|5.3|eperm PROGRAM [ARG...]", EINVAL);
  std::string_view level = argv[1];
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return Fail("seccomp_init", ENOMEM);
  std::string failed;
  bool ok = true;
  if (level == "eperm") {
    for (const char* name : kRefusedByProfile)
      ok = ok && Rule(ctx, SCMP_ACT_ERRNO(EPERM), name, &failed);
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(waitid), 1,
                                SCMP_A0(SCMP_CMP_EQ, kPPidfd)) == 0;
  } else {
    Release kernel;
    if (level == "3.10") {
      kernel = {3, 10};
    } else if (level == "5.3") {
      kernel = {5, 3};
    } else {
      return Fail("unknown level " + std::string(level), EINVAL);
    }
    for (const Added& call : kAdded) {
      if (call.since > kernel) ok = ok && Rule(ctx, SCMP_ACT_ERRNO(ENOSYS), call.name, &failed);
    }
    if (kWaitidPidfd > kernel) {
      ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(waitid), 1,
                                  SCMP_A0(SCMP_CMP_EQ, kPPidfd)) == 0;
    }
  }
  if (!ok) return Fail("rule for " + (failed.empty() ? std::string("waitid") : failed), EINVAL);
  if (int rc = seccomp_load(ctx); rc != 0) return Fail("seccomp_load", -rc);
  seccomp_release(ctx);
  ::execv(argv[2], argv + 2);
  return Fail(std::string("exec ") + argv[2], errno);
}
