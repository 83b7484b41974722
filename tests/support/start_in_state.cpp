// Starts a program in the inherited state a hostile or careless parent would give it:
//   start_in_state [OPTION]... -- PROGRAM [ARG...]
// Options:
//   --ignore SIG          PROGRAM starts with signal number SIG ignored
//   --block SIG           PROGRAM starts with signal number SIG in its signal mask
//   --pending SIG         PROGRAM starts with SIG blocked and already pending, as when it was
//                         sent before the program could take it
//   --nonblock FD         PROGRAM's descriptor FD (1 or 2) has O_NONBLOCK set on its open file
//                         description, as when a parent shares a non-blocking pipe
//   --close FD            PROGRAM starts with descriptor FD (0, 1 or 2) closed, as cron, daemons
//                         and a shell's ">&-" start programs
//   --rlimit-as BYTES     PROGRAM starts with this soft RLIMIT_AS
//   --rlimit-stack BYTES  PROGRAM starts with this soft RLIMIT_STACK
//   --rlimit-nofile N     PROGRAM starts with this soft RLIMIT_NOFILE
//   --rlimit-nproc N      PROGRAM starts with this soft RLIMIT_NPROC (only a user other than
//                         root is held to it: see --uid)
//   --uid UID             PROGRAM runs as user and group UID, without supplementary groups
//   --cgroup DIR          PROGRAM starts as a member of the cgroup at directory DIR (its PID is
//                         written to DIR/cgroup.procs before the exec), so that all it uses
//                         is charged there from its first page
//   --capture FD          PROGRAM's descriptor FD (1 or 2) is a pipe of ours; its bytes are
//                         counted and hashed instead of passed on (see --summary)
//   --capture-socket FD   the same through a stream socket instead of a pipe (as journald
//                         takes a service's output)
//   --read-delay MS       the captured pipes are first read MS ms after the start, as by a
//                         reader that is busy at first ("| (sleep 1; wc -c)")
//   --summary FILE        at PROGRAM's end, write one line to FILE: "status=S maxrss_kib=K
//                         cpu_ms=C fd1_bytes=N fd1_fnv=H fd2_bytes=N fd2_fnv=H" (S the raw
//                         wait status, K the peak resident size and C the processor time, user
//                         and system, of PROGRAM and the children it collected, H the FNV-1a
//                         64 hash in hexadecimal)
// Without --capture and --summary the helper becomes PROGRAM (exec), so signals sent to its
// PID reach PROGRAM itself. Otherwise it stays PROGRAM's parent and ends as PROGRAM ended:
// with its exit status, or by its signal. Exits 125 with a line starting "start_in_state:"
// when it cannot set the state up.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/patterns.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "start_in_state: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(125);
}

struct Captured {
  int fd = -1;  // the program's descriptor number
  bool socket = false;
  int read_end = -1;
  uint64_t bytes = 0;
  testing_support::Fnv1a hash;
};

struct State {
  std::vector<int> ignore, block, pending, nonblock, close;
  bool set_as = false, set_stack = false, set_nofile = false, set_nproc = false;
  rlim_t as = 0, stack = 0, nofile = 0, nproc = 0;
  long uid = -1;
  const char* cgroup = nullptr;
};

void SoftLimit(int resource, rlim_t value, const char* name) {
  struct rlimit rl;
  if (::getrlimit(resource, &rl) != 0) Fail(name);
  rl.rlim_cur = value;
  if (::setrlimit(resource, &rl) != 0) Fail(name);
}

// The inherited state, set up in the process that then executes the program.
void Apply(const State& s) {
  for (int sig : s.ignore) {
    if (::signal(sig, SIG_IGN) == SIG_ERR) Fail("ignore " + std::to_string(sig));
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : s.block) sigaddset(&mask, sig);
  for (int sig : s.pending) sigaddset(&mask, sig);
  if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) Fail("block");
  // Sent to the process, as another process sends it; a pending signal survives exec.
  for (int sig : s.pending) {
    if (::kill(::getpid(), sig) != 0) Fail("kill " + std::to_string(sig));
  }
  for (int fd : s.nonblock) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("nonblock");
  }
  if (s.cgroup != nullptr) {
    std::string procs = std::string(s.cgroup) + "/cgroup.procs";
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    std::string pid = std::to_string(::getpid()) + "\n";
    if (fd < 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
      Fail("join " + procs);
    }
    ::close(fd);
  }
  if (s.set_nproc) SoftLimit(RLIMIT_NPROC, s.nproc, "rlimit-nproc");
  if (s.uid >= 0) {
    auto id = static_cast<uid_t>(s.uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) Fail("uid");
  }
  // Last: a small address-space or descriptor limit could keep the rest from working.
  if (s.set_nofile) SoftLimit(RLIMIT_NOFILE, s.nofile, "rlimit-nofile");
  if (s.set_stack) SoftLimit(RLIMIT_STACK, s.stack, "rlimit-stack");
  if (s.set_as) SoftLimit(RLIMIT_AS, s.as, "rlimit-as");
  // Last of all: after this, a failure could not even be told on a closed standard error.
  for (int fd : s.close) ::close(fd);
}

void Relay(std::vector<Captured>& pipes) {
  std::vector<char> buf(65536);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Captured*> owners;
    for (Captured& c : pipes) {
      if (c.read_end < 0) continue;
      fds.push_back({c.read_end, POLLIN, 0});
      owners.push_back(&c);
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Captured& c = *owners[k];
      ssize_t n = ::read(c.read_end, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(c.read_end);
        c.read_end = -1;
        continue;
      }
      c.hash.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
      c.bytes += static_cast<uint64_t>(n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  std::vector<Captured> pipes;
  int read_delay_ms = 0;
  const char* summary = nullptr;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) {
      errno = EINVAL;
      Fail("missing value for " + opt);
    }
    const char* value = argv[++i];
    long long n = std::strtoll(value, nullptr, 10);
    if (opt == "--ignore") {
      state.ignore.push_back(static_cast<int>(n));
    } else if (opt == "--block") {
      state.block.push_back(static_cast<int>(n));
    } else if (opt == "--pending") {
      state.pending.push_back(static_cast<int>(n));
    } else if (opt == "--nonblock") {
      state.nonblock.push_back(static_cast<int>(n));
    } else if (opt == "--close") {
      state.close.push_back(static_cast<int>(n));
    } else if (opt == "--rlimit-as") {
      state.set_as = true;
      state.as = static_cast<rlim_t>(n);
    } else if (opt == "--rlimit-stack") {
      state.set_stack = true;
      state.stack = static_cast<rlim_t>(n);
    } else if (opt == "--rlimit-nofile") {
      state.set_nofile = true;
      state.nofile = static_cast<rlim_t>(n);
    } else if (opt == "--rlimit-nproc") {
      state.set_nproc = true;
      state.nproc = static_cast<rlim_t>(n);
    } else if (opt == "--uid") {
      state.uid = static_cast<long>(n);
    } else if (opt == "--cgroup") {
      state.cgroup = value;
    } else if (opt == "--capture" || opt == "--capture-socket") {
      Captured c;
      c.fd = static_cast<int>(n);
      c.socket = opt == "--capture-socket";
      pipes.push_back(c);
    } else if (opt == "--read-delay") {
      read_delay_ms = static_cast<int>(n);
    } else if (opt == "--summary") {
      summary = value;
    } else {
      errno = EINVAL;
      Fail("unknown option " + opt);
    }
  }
  if (i + 1 >= argc) {
    errno = EINVAL;
    Fail("no program");
  }
  char** program = argv + i + 1;

  if (pipes.empty() && summary == nullptr) {
    Apply(state);
    ::execv(program[0], program);
    Fail(std::string("exec ") + program[0]);
  }

  for (Captured& c : pipes) {
    int p[2];
    if (c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0
                 : ::pipe2(p, O_CLOEXEC) != 0) {
      Fail(c.socket ? "socketpair" : "pipe");
    }
    c.read_end = p[0];
    // Moved to the program's number in the child; close-on-exec keeps the spare copy out.
    if (::dup2(p[1], 100 + c.fd) < 0) Fail("dup2");
    ::close(p[1]);
    ::fcntl(100 + c.fd, F_SETFD, FD_CLOEXEC);
  }
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    for (const Captured& c : pipes) {
      if (::dup2(100 + c.fd, c.fd) < 0) Fail("dup2");
      ::close(c.read_end);
    }
    Apply(state);
    ::execv(program[0], program);
    Fail(std::string("exec ") + program[0]);
  }
  for (const Captured& c : pipes) ::close(100 + c.fd);

  if (read_delay_ms > 0) {
    timespec delay{read_delay_ms / 1000, (read_delay_ms % 1000) * 1000000L};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }
  Relay(pipes);

  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail("wait");
  }
  if (summary != nullptr) {
    Captured none;
    const Captured* fd1 = &none;
    const Captured* fd2 = &none;
    for (const Captured& c : pipes) (c.fd == 1 ? fd1 : fd2) = &c;
    std::FILE* f = std::fopen(summary, "we");
    if (f == nullptr) Fail(std::string("open ") + summary);
    long cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
    std::fprintf(f,
                 "status=%d maxrss_kib=%ld cpu_ms=%ld fd1_bytes=%" PRIu64 " fd1_fnv=%016" PRIx64
                 " fd2_bytes=%" PRIu64 " fd2_fnv=%016" PRIx64 "\n",
                 status, usage.ru_maxrss, cpu_ms, fd1->bytes, fd1->hash.value(), fd2->bytes,
                 fd2->hash.value());
    std::fclose(f);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGABRT;
  struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  return 125;
}
