// Forwarding latency: the time from a SIGTERM sent to a wrapper (the supervisor, or tini as
// the yardstick) until the wrapped command's handler has run. The handler reports on
// descriptor 3, which both wrappers pass on untouched, so the supervisor's relay of the
// command's standard output is not part of the figure.
//   signal_latency ROUNDS CHILD_HELPER WRAPPER [WRAPPER ARGS...]
// Prints the median and the 90th percentile in microseconds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Reads from fd until the buffer holds `count` complete lines; returns false at EOF.
bool ReadLines(int fd, std::string& buf, size_t count) {
  char tmp[4096];
  while (static_cast<size_t>(std::count(buf.begin(), buf.end(), '\n')) < count) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ROUNDS CHILD_HELPER WRAPPER [ARGS...]\n", argv[0]);
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  std::vector<std::string> args(argv + 3, argv + argc);
  args.push_back(argv[2]);
  args.push_back("signals");
  args.push_back(std::to_string(rounds));
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 3);
  ::setenv("CHILD_HELPER_SIGNAL_FD", "3", 1);
  pid_t pid;
  if (::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) return 1;
  ::close(out[1]);

  std::string buf;
  if (!ReadLines(out[0], buf, 1)) return 1;  // "ready"
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    if (!ReadLines(out[0], buf, static_cast<size_t>(i) + 2)) break;
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  int status;
  ::waitpid(pid, &status, 0);
  if (us.empty()) return 1;
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f %zu\n", us[us.size() / 2], us[us.size() * 9 / 10], us.size());
  return 0;
}
