// Start-up under a large environment: each command runs with PATH=/nonexistent and COUNT
// more variables (V1=x, V2=x, ...), made once and handed straight to posix_spawn. The shell
// or env(1) would set them one at a time, each setting scanning those before it: a cost that
// grows with the square of their number and is charged to the very process that then becomes
// the command.
//   env_startup COUNT ROUNDS COMMAND...
// Each COMMAND is one argument, its words separated by spaces. The commands run in turns (one
// run of each per round, after a warm-up round), so that a change in the machine's load falls
// on all of them. Prints, one line per command, the median and 90th percentile of the time
// from spawn to reaped in milliseconds, and the median CPU time (user and system) it used.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Command {
  std::vector<std::string> words;
  std::vector<char*> argv;
  std::vector<double> wall_ms, cpu_ms;
};

double Ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; }

// Runs the command once; false when it cannot be started or does not exit with status 0.
bool RunOnce(Command& c, char** envp, bool record) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (int rc = ::posix_spawn(&pid, c.argv[0], nullptr, nullptr, c.argv.data(), envp); rc != 0) {
    std::fprintf(stderr, "env_startup: cannot start %s: error %d\n", c.argv[0], rc);
    return false;
  }
  int status = 0;
  rusage usage{};
  pid_t got;
  while ((got = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  auto end = std::chrono::steady_clock::now();
  if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "env_startup: %s failed (status %d)\n", c.argv[0], status);
    return false;
  }
  if (record) {
    c.wall_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    c.cpu_ms.push_back(Ms(usage.ru_utime) + Ms(usage.ru_stime));
  }
  return true;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s COUNT ROUNDS COMMAND...\n", argv[0]);
    return 2;
  }
  int count = std::atoi(argv[1]);
  int rounds = std::atoi(argv[2]);
  if (count < 0 || rounds < 1) return 2;

  std::vector<std::string> vars;
  vars.reserve(static_cast<size_t>(count) + 1);
  vars.push_back("PATH=/nonexistent");
  for (int i = 1; i <= count; ++i) vars.push_back("V" + std::to_string(i) + "=x");
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::vector<Command> commands(static_cast<size_t>(argc - 3));
  for (size_t i = 0; i < commands.size(); ++i) {
    std::istringstream in(argv[i + 3]);
    for (std::string word; in >> word;) commands[i].words.push_back(word);
    if (commands[i].words.empty()) return 2;
    for (auto& w : commands[i].words) commands[i].argv.push_back(w.data());
    commands[i].argv.push_back(nullptr);
  }

  for (int round = 0; round <= rounds; ++round) {
    for (auto& c : commands) {
      if (!RunOnce(c, envp.data(), round > 0)) return 1;
    }
  }
  for (auto& c : commands) {
    std::printf("%.3f %.3f %.3f\n", Quantile(c.wall_ms, 0.5), Quantile(c.wall_ms, 0.9),
                Quantile(c.cpu_ms, 0.5));
  }
  return 0;
}
