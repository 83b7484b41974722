// A child program for the tests: runs its arguments as a list of small steps, e.g.
//   child_helper out hello err oops exit 3
// Steps:
//   out TEXT / err TEXT     write TEXT to standard output / error (no line feed added)
//   outhex HEX              write raw bytes given in hexadecimal to standard output
//   bulk N                  write N pattern bytes (support/patterns.h) to standard output
//   fill N HEX              write N bytes to standard output: the bytes given in
//                           hexadecimal, over and over
//   rss FILE PROGRAM ARG... run PROGRAM with ARGs as a child with the same descriptors, wait
//                           for it, write its peak resident set in KiB (with its own
//                           children's) to FILE and exit as it did (128 + N for signal N)
//   exit N                  exit with status N
//   kill SIG                end itself by signal SIG (default action restored first)
//   sleep MS                sleep MS milliseconds
//   ignore SIG              ignore signal SIG from now on
//   signals N               print "ready\n", then print "signal S\n" for each SIGINT,
//                           SIGTERM, SIGHUP, SIGQUIT or SIGCONT received, until N other than
//                           SIGCONT have arrived (a SIGCONT reaches only a stopped process
//                           usefully, so one that reaches a running one is shown)
//   signal-file PATH        "signals" reports to the file PATH from now on (appending), which
//                           starts with "pid=P\n": what the process took stays on record
//                           even when nobody reads its output any more
//   argv0                   print "argv0=A\n", A the argv[0] this process was given
//   pgid                    print "pid=P pgid=G\n"
//   stdin                   print "stdin=N\n", the number of bytes read from standard input
//   waitfile PATH           wait until PATH exists
//   sigmask                 print "SigBlk: <hex mask>\n" as /proc/self/status has it
//   fds                     print "fds=A,B,...\n", the open descriptors
//   grandchild MS           start a process that keeps standard output open for MS ms and
//                           prints "grandchild done\n" at its end
//   grandchild-signals      start a process that prints "grandchild signal S\n" for SIGINT
//                           or SIGTERM and "grandchild ready\n" once set up
//   streams SHAPE OUT ERR   write the first OUT bytes of the standard output stream and the
//                           first ERR of the standard error stream of record_streams.h, in
//                           turns, one record a write, in the sizes of the shape (its
//                           WriteSize): "large" (64 KiB), "bytes" (1 byte), "mixed" (1 byte
//                           to 64 KiB), "records" (8 bytes to 4 KiB), "varied" (1 byte to 4
//                           KiB, some ending in a line feed), "lines" (159 bytes, line feed
//                           included), "pieces" (512 bytes), "pause" (mixed, with 300 ms of
//                           silence half-way)
//   pipesize N              make the pipe on standard output hold N bytes (F_SETPIPE_SZ)
//   second-reader FILE      start a process that reads this process's own standard output
//                           pipe too, in reads of 4 KiB, and writes what it took to FILE
//                           (whole once FILE exists)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "support/patterns.h"
#include "support/record_streams.h"

namespace {

std::atomic<int> g_signals{0};
// Where "signals" reports: standard output, or the descriptor CHILD_HELPER_SIGNAL_FD names
// (a benchmark uses that to see the handler run without waiting for the output relay).
int g_signal_fd = 1;
volatile sig_atomic_t g_last = 0;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a non-blocking stream we were given: wait, as a careful writer does
        pollfd pfd = {fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      std::exit(120);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Print(int fd, const std::string& s) { WriteAll(fd, s.data(), s.size()); }

void OnSignal(int sig) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "signal %d\n", sig);
  WriteAll(g_signal_fd, buf, static_cast<size_t>(n));
  if (sig != SIGCONT) g_signals.fetch_add(1);
  g_last = sig;
}

void OnSignalGrandchild(int sig) {
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "grandchild signal %d\n", sig);
  WriteAll(1, buf, static_cast<size_t>(n));
}

void Catch(int sig, void (*fn)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = fn;
  // One handler at a time: a second signal must not interrupt the report of the first and
  // get its line out before it.
  sigfillset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

// The "streams" step: both streams in turns, each write one record of the shape.
bool WriteStreams(const std::string& shape, uint64_t out_bytes, uint64_t err_bytes) {
  using testing_support::Stream;
  const std::optional<testing_support::Written> streams[] = {
      testing_support::WriteStream(Stream::kOut, shape, out_bytes),
      testing_support::WriteStream(Stream::kErr, shape, err_bytes)};
  if (!streams[0] || !streams[1]) return false;
  const size_t records = std::max(streams[0]->ends.size(), streams[1]->ends.size());
  uint64_t done[2] = {0, 0};
  bool paused = shape != "pause";
  for (size_t turn = 0; turn / 2 < records; ++turn) {
    const int i = static_cast<int>(turn % 2);
    const testing_support::Written& w = *streams[i];
    const size_t k = turn / 2;
    if (k >= w.ends.size()) continue;
    const std::string_view record = w.record(k);
    WriteAll(i + 1, record.data(), record.size());
    done[i] = w.ends[k];
    if (!paused && done[0] * 2 >= out_bytes && done[1] * 2 >= err_bytes) {
      ::usleep(300 * 1000);
      paused = true;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* fd = std::getenv("CHILD_HELPER_SIGNAL_FD")) g_signal_fd = std::atoi(fd);
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (step == "out") {
      Print(1, arg), ++i;
    } else if (step == "err") {
      Print(2, arg), ++i;
    } else if (step == "outhex") {
      Print(1, testing_support::Unhex(arg)), ++i;
    } else if (step == "bulk") {
      size_t total = std::strtoull(arg, nullptr, 10), done = 0;
      static char buf[65536];  // off the stack, which a test may make small
      while (done < total) {
        size_t k = std::min(sizeof buf, total - done);
        for (size_t j = 0; j < k; ++j)
          buf[j] = static_cast<char>(testing_support::BulkByte(done + j));
        WriteAll(1, buf, k);
        done += k;
      }
      ++i;
    } else if (step == "fill") {
      size_t total = std::strtoull(arg, nullptr, 10), done = 0;
      const char* hex = i + 2 < argc ? argv[i + 2] : "";
      std::string unit = testing_support::Unhex(hex);
      if (unit.empty()) return 124;
      std::string buf;
      while (buf.size() < 65536) buf += unit;
      while (done < total) {
        size_t k = std::min(buf.size() - buf.size() % unit.size(), total - done);
        WriteAll(1, buf.data(), k);
        done += k;
      }
      i += 2;
    } else if (step == "rss") {
      if (i + 2 >= argc) return 124;
      const char* file = argv[i + 1];
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execv(argv[i + 2], argv + i + 2);
        std::_Exit(127);
      }
      int status = 0;
      rusage usage{};
      while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      std::FILE* out = std::fopen(file, "w");
      if (out) {
        std::fprintf(out, "%ld\n", usage.ru_maxrss);
        std::fclose(out);
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (step == "exit") {
      std::exit(std::atoi(arg));
    } else if (step == "kill") {
      int sig = std::atoi(arg);
      ::signal(sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(sig);
      std::exit(121);
    } else if (step == "sleep") {
      ::usleep(static_cast<useconds_t>(std::atoi(arg)) * 1000), ++i;
    } else if (step == "ignore") {
      ::signal(std::atoi(arg), SIG_IGN), ++i;
    } else if (step == "signals") {
      int want = std::atoi(arg);
      // The signals stay unblocked, so each handler runs the moment its signal arrives and
      // the lines come in the order of arrival; the short sleeps mean a signal that lands
      // between the check and the sleep is not waited for forever.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCONT}) Catch(sig, OnSignal);
      Print(g_signal_fd, "ready\n");
      while (g_signals.load() < want) ::usleep(1000);
      ++i;
    } else if (step == "signal-file") {
      int fd = ::open(arg, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) return 122;
      g_signal_fd = fd;
      Print(fd, "pid=" + std::to_string(::getpid()) + "\n");
      ++i;
    } else if (step == "argv0") {
      Print(1, std::string("argv0=") + argv[0] + "\n");
    } else if (step == "pgid") {
      Print(1, "pid=" + std::to_string(::getpid()) + " pgid=" + std::to_string(::getpgrp()) + "\n");
    } else if (step == "stdin") {
      char buf[256];
      ssize_t total = 0, n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) total += n;
      Print(1, "stdin=" + std::to_string(n < 0 ? -1 : total) + "\n");
    } else if (step == "waitfile") {
      while (::access(arg, F_OK) != 0) ::usleep(2000);
      ++i;
    } else if (step == "sigmask") {
      std::FILE* f = std::fopen("/proc/self/status", "re");
      char line[256];
      while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "SigBlk:", 7) == 0) Print(1, line);
      }
      if (f) std::fclose(f);
    } else if (step == "fds") {
      DIR* d = ::opendir("/proc/self/fd");
      std::string list;
      while (dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
        list += (list.empty() ? "" : ",") + std::string(e->d_name);
      }
      if (d) ::closedir(d);
      Print(1, "fds=" + list + "\n");
    } else if (step == "grandchild") {
      int ms = std::atoi(arg);
      if (::fork() == 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        Print(1, "grandchild done\n");
        std::_Exit(0);
      }
      ++i;
    } else if (step == "grandchild-signals") {
      int ready[2];
      if (::pipe(ready) != 0) return 122;
      if (::fork() == 0) {
        Catch(SIGINT, OnSignalGrandchild);
        Catch(SIGTERM, OnSignalGrandchild);
        Print(1, "grandchild ready\n");
        ::close(ready[1]);
        for (int k = 0; k < 50; ++k) ::usleep(10000);  // about half a second, then leave
        std::_Exit(0);
      }
      ::close(ready[1]);
      char c;
      while (::read(ready[0], &c, 1) > 0) {
      }
      ::close(ready[0]);
    } else if (step == "streams") {
      if (i + 3 >= argc) return 124;
      if (!WriteStreams(argv[i + 1], std::strtoull(argv[i + 2], nullptr, 10),
                        std::strtoull(argv[i + 3], nullptr, 10))) {
        return 124;
      }
      i += 3;
    } else if (step == "pipesize") {
      if (::fcntl(1, F_SETPIPE_SZ, std::atoi(arg)) < 0) return 122;
      ++i;
    } else if (step == "second-reader") {
      // Opening the pipe by its /proc name gives another read end of the same pipe.
      int fd = ::open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 122;
      std::string file = arg;
      pid_t pid = ::fork();
      if (pid < 0) return 122;
      if (pid == 0) {
        // Holds no write end of the pipe, so it sees the end of input with its writer.
        ::close(1);
        ::close(2);
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
          if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        std::string part = file + ".part";
        int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
          WriteAll(out, got.data(), got.size());
          ::close(out);
          ::rename(part.c_str(), file.c_str());
        }
        std::_Exit(0);
      }
      ::close(fd);
      ++i;
    } else {
      Print(2, "child_helper: unknown step " + step + "\n");
      return 123;
    }
  }
  return 0;
}
