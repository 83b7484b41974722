// The end-to-end harness: the supervisor under test, its sandbox of fixed paths, its runs.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/collector.h"
#include "support/listener.h"
#include "support/patterns.h"
#include "support/test_ca.h"

namespace e2e {

// Whether the tests (and so the supervisor under test, built alike) are instrumented by a
// sanitizer, which makes every process slower and charges its shadow memory to every limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

struct RunResult {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};

  bool Exited(int code) const;
  bool Killed(int sig) const;
  std::string Describe() const;  // for failure messages
};

// The command that starts the supervisor under test: this build's, or the words of
// SUPERVISOR_E2E_COMMAND, such as the release executable, maybe after a program that starts
// it in another setting (an older C library's loader, a system call filter).
std::vector<std::string> SupervisorCommand();

// bytes in lowercase hexadecimal, as child_helper's "fill" and "outhex" steps take them.
using testing_support::Hex;

// The fixed paths of the supervisor's DSN file and agent configuration, which tests lay
// files over.
inline constexpr char kDsnFile[] = "/usr/share/quorvalent/sentry";
inline constexpr char kConfigFile[] = "/etc/sysconfig/quorvalent/quorvalent-merged.config";
// The server's identity record, and the one the free edition writes, which stands in for it.
inline constexpr char kLicense[] = "/var/quorvalent/license.json";
inline constexpr char kLicenseFree[] = "/var/quorvalent/license-free.json";

// Whether the supervisor under test runs under user-mode emulation: its executable is made
// for another architecture than the tests.
bool UnderEmulation();

// A running supervisor whose standard output and error are being collected.
class Process {
 public:
  ~Process();
  pid_t pid() const { return pid_; }
  // Waits until the collected standard output contains text; false after the time-out.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string out();
  void Signal(int sig);
  // Waits for the end of the process and of both streams.
  RunResult Wait();

 private:
  friend class Sandbox;
  void Collect(int fd, std::string* into);

  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
  bool waited_ = false;
  RunResult result_;
};

// The supervisor's world for one test: files laid over /etc, /var and /usr/share in a
// private mount namespace, fake package managers at the front of PATH, and a controlled
// environment. By default there is no configuration, no identity record, an empty DSN file
// (nothing is sent) and the host's own OS release file.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Root and overlay mounts in a private namespace are needed; says why not otherwise.
  static bool Available(std::string* why);

  const std::string& dir() const { return dir_; }
  // Lays a file over an absolute path under /etc, /var or /usr/share.
  void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  void MakeDirectory(const std::string& path);
  // Hides a path, as if it did not exist.
  void Hide(const std::string& path);
  // Lays a FIFO, a symbolic link to target, or a sparse regular file of that size over a
  // path.
  void MakeFifo(const std::string& path);
  void MakeSymlink(const std::string& path, const std::string& target);
  void MakeSparseFile(const std::string& path, off_t size);
  // A program of that name (a shell script) in the directory at the front of PATH.
  void FakeProgram(const std::string& name, const std::string& script);
  // Takes the fake package managers away, so the host's real ones answer.
  void UseRealPackageManagers();
  // Prepends a directory to PATH (after the fake programs' directory).
  void PrependPath(const std::string& dir) { extra_path_ = dir + ":" + extra_path_; }
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Makes a directory (made under dir()) a mount on which nothing may be executed.
  void MakeNoexec(const std::string& path) { noexec_.push_back(path); }
  // Runs what is started as process 1 of a new PID namespace; signals to the started process
  // reach it.
  void UsePidNamespace() { pid_namespace_ = true; }
  // Starts what is started as the leader of a session of its own whose controlling terminal
  // is the one at path (a pseudo-terminal's), its process group the terminal's foreground
  // one, as a shell starts a job in a terminal: the terminal's Ctrl-C reaches it. Not with
  // UsePidNamespace.
  void UseTerminal(const std::string& path) { terminal_ = path; }

  // Runs the supervisor with these arguments (not including its own name).
  std::unique_ptr<Process> Start(const std::vector<std::string>& args,
                                 std::optional<std::string> stdout_path = std::nullopt);
  RunResult Run(const std::vector<std::string>& args,
                std::optional<std::string> stdout_path = std::nullopt);
  // The same, started through start_in_state (tests/support) with its options `state`, so
  // the supervisor inherits what they set up.
  std::unique_ptr<Process> StartInState(const std::vector<std::string>& state,
                                        const std::vector<std::string>& args);
  RunResult RunInState(const std::vector<std::string>& state, const std::vector<std::string>& args);
  // Runs any program inside the same kind of namespace (to prepare or inspect what the
  // supervisor sees).
  RunResult RunProgram(const std::vector<std::string>& argv);
  std::unique_ptr<Process> StartProgram(const std::vector<std::string>& argv);

  // Standard output and error handed over as they are: descriptors the test made (a pipe, a
  // file, a socket, a terminal), read by the test itself, not collected.
  struct Stdio {
    int out;
    int err;
  };
  // Runs the supervisor with these arguments (not including its own name) on stdio.
  std::unique_ptr<Process> StartOn(Stdio stdio, const std::vector<std::string>& args);
  // Runs the program argv on stdio, in the same namespace, without the supervisor.
  std::unique_ptr<Process> StartProgramOn(Stdio stdio, const std::vector<std::string>& argv);

 private:
  std::string UpperFor(const std::string& path, std::string* rest);
  std::unique_ptr<Process> StartArgv(std::vector<std::string> argv,
                                     const std::optional<std::string>& stdout_path,
                                     std::optional<Stdio> stdio = std::nullopt);

  std::string dir_;
  std::string bin_;
  std::string extra_path_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> noexec_;
  bool pid_namespace_ = false;
  std::string terminal_;
};

// The loopback collector, the throw-away CA and the TCP listener the reports go to.
using Collector = testing_support::Collector;
using TestCa = testing_support::TestCa;
using Listener = testing_support::Listener;
using testing_support::HttpDsn;
using testing_support::LocalDsn;

// A sandbox whose reports go to a loopback collector of its own.
class ReportingSandbox : public Sandbox {
 public:
  ReportingSandbox() { WriteFile(kDsnFile, collector.Dsn()); }
  Collector collector;
};

// What start_in_state's --summary wrote to path, by field ("fd1_bytes", "maxrss_kib", ...).
std::map<std::string, std::string> Summary(const std::string& path);

// Polls done until it holds; false after the time-out.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether a report's message holds the code, standard output cut as a stream of n bytes of
// line over and over is cut (its beginning, the line saying how many bytes are left out, its
// end, the three adding up to n, the end the larger part), and err whole as standard error.
testing::AssertionResult StdoutIsCut(const std::string& message, int code, const std::string& line,
                                     uint64_t n, const std::string& err);

// Whether tests that cannot run here are to fail rather than skip: SUPERVISOR_REQUIRE_E2E=1,
// as CI sets it, where a skipped suite would pass without having checked anything.
bool Required();

// Skips the current test because of why, or fails it for the same reason where Required().
#define E2E_UNAVAILABLE(why)                                                                \
  do {                                                                                      \
    const std::string why_unavailable_ = (why);                                             \
    if (::e2e::Required()) {                                                                \
      GTEST_FAIL() << why_unavailable_                                                      \
                   << " (SUPERVISOR_REQUIRE_E2E=1 says this test must run here, not skip)"; \
    }                                                                                       \
    GTEST_SKIP() << why_unavailable_;                                                       \
  } while (0)

// Skips the current test with the reason when the sandbox cannot be used here (fails it
// where Required()).
#define E2E_REQUIRE_SANDBOX()                                     \
  do {                                                            \
    std::string why_;                                             \
    if (!::e2e::Sandbox::Available(&why_)) E2E_UNAVAILABLE(why_); \
  } while (0)

// Skips the current test under user-mode emulation, which stands between the test and the
// program in the way the reason says.
#define E2E_SKIP_UNDER_EMULATION(reason)                                        \
  do {                                                                          \
    if (::e2e::UnderEmulation()) GTEST_SKIP() << "under emulation: " << reason; \
  } while (0)

}  // namespace e2e
