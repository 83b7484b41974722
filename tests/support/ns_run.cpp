// Runs a program in a private mount namespace with overlays laid over system directories, so
// end-to-end tests can give the supervisor its fixed input files without touching the host:
//   ns_run [--overlay TARGET=UPPER]... [--noexec DIR]... [--pid-namespace] [--terminal TTY]
//          -- PROGRAM [ARG...]
// UPPER holds the files to add or replace (and overlay whiteouts for files to hide); a
// sibling directory UPPER.work must exist on the same file system. --noexec makes DIR a
// mount on which nothing may be executed. --pid-namespace runs PROGRAM as process 1 of a new
// PID namespace with its own /proc; ns_run then passes SIGINT and SIGTERM on to it and exits
// as it did. --terminal makes the terminal at TTY the controlling terminal of the session
// ns_run leads (its starter made it a session leader) and ns_run's process group, which
// PROGRAM keeps, the terminal's foreground group. Exits 125 with a line starting "ns_run:"
// when the namespace or the terminal cannot be set up.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

pid_t g_child = -1;

int Fail(const std::string& what) {
  std::fprintf(stderr, "ns_run: %s: %s\n", what.c_str(), std::strerror(errno));
  return 125;
}

void PassOn(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

// Waits for the namespace's first process and ends as it ended.
int Mirror() {
  struct sigaction sa = {};
  sa.sa_handler = PassOn;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int status;
  while (::waitpid(g_child, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  int sig = WTERMSIG(status);
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
  return 128 + sig;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool pid_namespace = false;
  if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("make / private");
  }
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--pid-namespace") == 0) {
      pid_namespace = true;
      continue;
    }
    if (std::strcmp(argv[i], "--terminal") == 0 && i + 1 < argc) {
      const char* tty = argv[++i];
      int fd = ::open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0 || ::tcsetpgrp(fd, ::getpgrp()) != 0) {
        return Fail(std::string("terminal ") + tty);
      }
      ::close(fd);  // it stays the session's controlling terminal
      continue;
    }
    if (std::strcmp(argv[i], "--noexec") == 0 && i + 1 < argc) {
      const char* dir = argv[++i];
      if (::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_NOEXEC, nullptr) != 0) {
        return Fail(std::string("noexec ") + dir);
      }
      continue;
    }
    if (std::strcmp(argv[i], "--overlay") != 0 || i + 1 >= argc) {
      errno = EINVAL;
      return Fail("usage");
    }
    std::string spec = argv[++i];
    size_t eq = spec.find('=');
    std::string target = spec.substr(0, eq), upper = spec.substr(eq + 1);
    std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + upper + ".work";
    if (::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0) {
      return Fail("overlay " + target);
    }
  }
  if (i + 1 >= argc) {
    errno = EINVAL;
    return Fail("no program");
  }
  if (pid_namespace) {
    if (::unshare(CLONE_NEWPID) != 0) return Fail("unshare pid");
    g_child = ::fork();
    if (g_child < 0) return Fail("fork");
    if (g_child > 0) return Mirror();
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      return Fail("mount /proc");
    }
  }
  ::execv(argv[i + 1], argv + i + 1);
  return Fail(std::string("exec ") + argv[i + 1]);
}
