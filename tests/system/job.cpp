// The job the system test runs, bare and under the supervisor, in place of the product's
// scan. The README's examples name it with fixed arguments, so what it does this time is read
// from /run/systest/job, one line:
//   lines N CODE     N tagged lines to each stream, one write each, alternating; exit CODE.
//                    Standard error's lines start with "<3>", so the journal files them as
//                    errors and the streams can be told apart there.
//   flood BYTES CODE BYTES of lines to standard output; exit CODE.
//   wait             record each SIGTERM and SIGINT it receives, and who sent it, in
//                    /run/systest/signals; after the first, wait a second for more, then end
//                    by that signal (or, as process 1, which the signal cannot end, with
//                    128 + its number).
//   orphans          leave three processes to the process that reaps orphans, then as wait.
// Built static, so it runs on the machine whatever that has.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "job: %s: %s\n", what, strerror(errno));
  exit(99);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

// A line of 159 bytes and its line feed, from which the check can tell its stream and number
// and see whether any byte of it was lost, moved or mixed with another.
size_t make_line(char* line, const char* stream, long n) {
  int head = snprintf(line, 200, "%s%s %06ld ", strcmp(stream, "err") == 0 ? "<3>" : "", stream, n);
  size_t len = 159;
  for (size_t i = (size_t)head; i < len; ++i) line[i] = (char)('a' + (n + (long)i) % 26);
  line[len] = '\n';
  return len + 1;
}

void lines(long n) {
  char line[256];
  for (long i = 0; i < n; ++i) {
    write_all(1, line, make_line(line, "out", i));
    write_all(2, line, make_line(line, "err", i));
  }
}

void flood(long long bytes) {
  char block[1 << 16];
  size_t used = 0;
  for (long i = 0; used + 160 <= sizeof block; ++i) used += make_line(block + used, "out", i);
  while (bytes > 0) {
    size_t n = bytes < (long long)used ? (size_t)bytes : used;
    write_all(1, block, n);
    bytes -= (long long)n;
  }
  write_all(2, "flood: the end\n", 15);
}

void record(const siginfo_t* info) {
  char path[64], comm[64] = "?";
  snprintf(path, sizeof path, "/proc/%d/comm", (int)info->si_pid);
  int fd = open(path, O_RDONLY);
  if (fd >= 0) {
    ssize_t r = read(fd, comm, sizeof comm - 1);
    comm[r > 0 ? r - 1 : 0] = '\0';
    close(fd);
  }
  char text[160];
  int len = snprintf(text, sizeof text, "%s from %d %s\n", strsignal(info->si_signo),
                     (int)info->si_pid, comm);
  fd = open("/run/systest/signals", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) die("open /run/systest/signals");
  write_all(fd, text, (size_t)len);
  close(fd);
}

void wait_for_signals(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int fd = open("/run/systest/ready", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("open /run/systest/ready");
  close(fd);
  siginfo_t info;
  while (sigwaitinfo(&set, &info) < 0) {
    if (errno != EINTR) die("sigwaitinfo");
  }
  record(&info);
  int first = info.si_signo;
  struct timespec second = {1, 0};
  for (;;) {
    int got = sigtimedwait(&set, &info, &second);
    if (got > 0) record(&info);
    if (got < 0 && errno != EINTR) break;
  }
  signal(first, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &set, NULL);
  raise(first);
  _exit(128 + first);
}

void leave_orphans(void) {
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    for (int i = 0; i < 3; ++i) {
      pid_t grandchild = fork();
      if (grandchild < 0) die("fork");
      if (grandchild == 0) {
        usleep(200 * 1000);
        _exit(0);
      }
    }
    _exit(0);
  }
  while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
  }
}

int main(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, NULL);

  char what[128] = "";
  FILE* f = fopen("/run/systest/job", "r");
  if (f == NULL || fgets(what, sizeof what, f) == NULL) die("read /run/systest/job");
  fclose(f);
  char mode[32] = "";
  long long a = 0;
  int code = 0;
  sscanf(what, "%31s %lld %d", mode, &a, &code);
  if (strcmp(mode, "lines") == 0) {
    lines((long)a);
  } else if (strcmp(mode, "flood") == 0) {
    flood(a);
  } else if (strcmp(mode, "wait") == 0) {
    wait_for_signals();
  } else if (strcmp(mode, "orphans") == 0) {
    leave_orphans();
    wait_for_signals();
  } else {
    fprintf(stderr, "job: no such mode: %s\n", what);
    return 99;
  }
  return code;
}
