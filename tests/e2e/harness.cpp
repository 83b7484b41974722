// The end-to-end harness: sandboxes in private mount namespaces and the processes run in them.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {
namespace fs = std::filesystem;

namespace {

// The one list behind three uses that must agree: the constructor makes an upper directory for
// each entry, UpperFor accepts only paths below one, and StartArgv has ns_run overlay each.
const char* const kOverlayTargets[] = {"/etc", "/var", "/usr/share"};

}  // namespace

// The exit code means something only after a normal exit, so a process ended by a signal matches
// no code, not even 0.
bool RunResult::Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool RunResult::Killed(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

std::string RunResult::Describe() const {
  std::string s = WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status))
                  : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "status " + std::to_string(status);
  // Each stream is cut to 2000 bytes, which keeps a failed test's message readable.
  auto cut = [](const std::string& t) { return t.size() > 2000 ? t.substr(0, 2000) + "..." : t; };
  return s + "\nstdout: " + cut(out) + "\nstderr: " + cut(err);
}

Process::~Process() {
  // A process nobody waited for is killed and reaped here. Wait also joins the reader threads,
  // which use this object's members and must end before those go.
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

// Runs on a thread of its own for each captured stream and owns fd. It ends when the last write
// end of the pipe is closed, so a descendant that inherited the stream keeps it going after the
// process itself has exited.
void Process::Collect(int fd, std::string* into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked for the append alone, not for the blocking read, so out() can look at the text while
    // the process runs.
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text is looked for before the clock, so output already there is found even with a zero
  // timeout. Each round searches a fresh copy of all standard output so far, so text split over
  // two reads is found too.
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Process::out() {
  std::lock_guard lock(mu_);
  return out_;
}

// Reaches this one process, not its group. Call it before Wait: once the process is reaped, its
// PID may belong to another.
void Process::Signal(int sig) { ::kill(pid_, sig); }

// The first call reaps the process and keeps the result; later calls return the same one, as a PID
// can be waited for only once.
RunResult Process::Wait() {
  if (waited_) return result_;
  waited_ = true;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Taken before the joins, so time spent on a descendant that still holds a pipe open does not
  // count.
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  // Processes started on the caller's own descriptors have no reader threads, hence the test.
  // After the joins nothing else writes out_ and err_, so they are read below without the lock.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  result_.status = status;
  result_.out = out_;
  result_.err = err_;
  return result_;
}

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/supervisor-e2e-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  for (const char* target : kOverlayTargets) {
    fs::create_directories(dir_ + "/upper" + target);
    // overlayfs needs a work directory on the same filesystem as the upper one, so it lies beside
    // it: upper/etc and upper/etc.work.
    fs::create_directories(dir_ + "/upper" + target + ".work");
  }
  bin_ = dir_ + "/bin";
  fs::create_directories(bin_);
  extra_path_ = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Hermetic defaults: no configuration, no identity, reports go nowhere, no package found.
  Hide(kConfigFile);
  Hide(kLicense);
  Hide(kLicenseFree);
  WriteFile(kDsnFile, "");
  // bin_ comes first in the PATH StartArgv sets, so these are found ahead of the system's own
  // programs of the same names.
  FakeProgram("rpm", "exit 1\n");
  FakeProgram("dpkg-query", "exit 1\n");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code form does not throw on a filesystem error, which a destructor must not let out.
  fs::remove_all(dir_, ec);
}

bool Sandbox::Available(std::string* why) {
  // Tried once per test process; later calls reuse the answer and its reason.
  static int state = -1;  // -1 unknown, 0 no, 1 yes
  static std::string reason;
  if (state < 0) {
    if (::geteuid() != 0) {
      state = 0;
      reason = "end-to-end tests need root for a private mount namespace";
    } else {
      Sandbox probe;
      probe.WriteFile("/etc/supervisor-e2e-probe", "ok");
      RunResult r = probe.RunProgram({"/bin/cat", "/etc/supervisor-e2e-probe"});
      // The probe file is written only to the upper directory, so cat can print it only if the
      // overlay was really mounted over /etc.
      state = r.Exited(0) && r.out == "ok" ? 1 : 0;
      if (!state) reason = "cannot lay overlays in a mount namespace here: " + r.Describe();
    }
  }
  if (why) *why = reason;
  return state == 1;
}

std::string Sandbox::UpperFor(const std::string& path, std::string* rest) {
  for (const char* target : kOverlayTargets) {
    // The added slash keeps "/etcetera/x" from matching /etc, and also refuses "/etc" itself.
    // "/etc/a/b" gives the upper directory for /etc and the rest "a/b"; the rest must be relative,
    // as joining an absolute path would drop the upper directory.
    std::string t = std::string(target) + "/";
    if (path.rfind(t, 0) == 0) {
      *rest = path.substr(t.size());
      return dir_ + "/upper" + target;
    }
  }
  throw std::invalid_argument("not under an overlaid directory: " + path);
}

void Sandbox::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string rest;
  fs::path upper = UpperFor(path, &rest);
  fs::path p = upper / rest;
  fs::create_directories(p.parent_path());
  // Whatever an earlier call left here goes first: opening a symbolic link would write to its
  // target, and a whiteout from Hide is a device, not a file.
  fs::remove(p);
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the mode is set.
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

void Sandbox::MakeDirectory(const std::string& path) {
  std::string rest;
  fs::path upper = UpperFor(path, &rest);
  fs::path p = upper / rest;
  // Clears a file or whiteout in the way. A directory that is not empty makes remove throw.
  fs::remove(p);
  fs::create_directories(p);
}

void Sandbox::Hide(const std::string& path) {
  std::string rest;
  fs::path upper = UpperFor(path, &rest);
  fs::path p = upper / rest;
  fs::create_directories(p.parent_path());
  // mknod fails on a name that exists, so a whole tree put here earlier is removed first.
  fs::remove_all(p);
  // An overlay whiteout: a character device 0:0 hides the lower file.
  if (::mknod(p.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) {
    throw std::runtime_error("mknod whiteout " + p.string() + ": " + std::strerror(errno));
  }
}

void Sandbox::MakeFifo(const std::string& path) {
  std::string rest;
  fs::path upper = UpperFor(path, &rest);
  fs::path p = upper / rest;
  fs::create_directories(p.parent_path());
  // mkfifo, too, fails on an existing name, a whiteout included.
  fs::remove(p);
  if (::mkfifo(p.c_str(), 0644) != 0) {
    throw std::runtime_error("mkfifo " + p.string() + ": " + std::strerror(errno));
  }
}

void Sandbox::MakeSymlink(const std::string& path, const std::string& target) {
  std::string rest;
  fs::path upper = UpperFor(path, &rest);
  fs::path p = upper / rest;
  fs::create_directories(p.parent_path());
  fs::remove(p);
  // The target is stored as given, not mapped to the upper directory, so it is resolved inside the
  // sandbox, where the overlays are in place.
  fs::create_symlink(target, p);
}

void Sandbox::MakeSparseFile(const std::string& path, off_t size) {
  // Makes the file empty first; truncate then extends it with a hole that reads as zeroes and
  // takes up no data blocks.
  WriteFile(path, "");
  std::string rest;
  fs::path upper = UpperFor(path, &rest);
  fs::path p = upper / rest;
  if (::truncate(p.c_str(), size) != 0) {
    throw std::runtime_error("truncate " + p.string() + ": " + std::strerror(errno));
  }
}

void Sandbox::FakeProgram(const std::string& name, const std::string& script) {
  // bin_ is in the sandbox's own directory, outside the overlays, so no upper path is needed.
  std::string p = bin_ + "/" + name;
  std::ofstream(p) << "#!/bin/sh\n" << script;
  ::chmod(p.c_str(), 0755);
}

void Sandbox::UseRealPackageManagers() {
  fs::remove(bin_ + "/rpm");
  fs::remove(bin_ + "/dpkg-query");
}

namespace {

// The ELF machine of an executable, or 0 when it cannot be read.
uint16_t ElfMachine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[20] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return 0;
  // The machine field follows 16 identification bytes and a two-byte type, so it is at 18 and 19:
  // the bytes 0x3e 0x00 give 62, which is x86-64.
  return static_cast<uint16_t>(header[18] | header[19] << 8);  // little-endian targets only
}

}  // namespace

// Reads words separated by white space and splits each at its first '=': "a=1 b=x=y" gives a as
// "1" and b as "x=y". Words without '=' are skipped, a repeated key keeps its last value, and a
// file that cannot be opened gives an empty map.
std::map<std::string, std::string> Summary(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> fields;
  std::string token;
  while (in >> token) {
    size_t eq = token.find('=');
    if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return fields;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is asked before the clock, so it runs at least once. The deadline is looked at only
  // between calls, so a slow done can overrun it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Checks a message whose standard output part should be the beginning and end of an n-byte stream,
// made of line over and over, with a marker between them. line must not be empty, as its size is
// the divisor below.
testing::AssertionResult StdoutIsCut(const std::string& message, int code, const std::string& line,
                                     uint64_t n, const std::string& err) {
  const std::string head = "returned non-zero code " + std::to_string(code) + ", \n\t\tStdout: ";
  const std::string tail = ",\n\t\tStderr: " + err + "\n";
  size_t from = message.find(head);
  if (from == std::string::npos) {
    return testing::AssertionFailure() << "no standard output part: " << message.substr(0, 200);
  }
  from += head.size();
  // The length test comes first: it keeps the head and tail from overlapping and the subtractions
  // below from wrapping round.
  if (message.size() < from + tail.size() ||
      message.compare(message.size() - tail.size(), tail.size(), tail) != 0) {
    return testing::AssertionFailure() << "no standard error part: " << message.substr(0, 200);
  }
  std::string out = message.substr(from, message.size() - tail.size() - from);
  static const std::regex marker(R"(\n\[\.\.\. (\d+) bytes left out \.\.\.\]\n)");
  std::smatch m;
  if (!std::regex_search(out, m, marker)) {
    return testing::AssertionFailure() << "standard output not cut: " << out.size() << " bytes";
  }
  std::string begin = m.prefix(), end = m.suffix();
  uint64_t left_out = std::stoull(m[1]);
  // The marker's count must account for each missing byte: with n 1000, a beginning of 100 and an
  // end of 200, it has to say 700.
  if (begin.size() + left_out + end.size() != n) {
    return testing::AssertionFailure()
           << begin.size() << " + " << left_out << " + " << end.size() << " bytes, not " << n;
  }
  for (size_t i = 0; i < begin.size(); ++i) {
    if (begin[i] != line[i % line.size()]) {
      return testing::AssertionFailure() << "not the stream's beginning (byte " << i << ")";
    }
  }
  for (size_t i = 0; i < end.size(); ++i) {
    // The end starts at stream offset n - end.size(), usually in the middle of a line. With n 100,
    // an end of 30 and a line of 8, that is offset 70, so the first byte must be line[6].
    if (end[i] != line[(n - end.size() + i) % line.size()]) {
      return testing::AssertionFailure() << "not the stream's end (byte " << i << ")";
    }
  }
  if (end.size() <= begin.size()) {
    return testing::AssertionFailure() << "the end is not the larger part";
  }
  return testing::AssertionSuccess();
}

bool Required() {
  // Only the exact value "1" counts; "true" or an unset variable does not.
  const char* required = std::getenv("SUPERVISOR_REQUIRE_E2E");
  return required != nullptr && std::string(required) == "1";
}

bool UnderEmulation() {
  // Compares the command's last word, taken to be the supervisor's binary after any emulator
  // before it, with the running test's own binary. Worked out once and kept.
  static const bool emulated =
      ElfMachine(SupervisorCommand().back()) != ElfMachine("/proc/self/exe");
  return emulated;
}

std::vector<std::string> SupervisorCommand() {
  const char* command = std::getenv("SUPERVISOR_E2E_COMMAND");
  if (command == nullptr || command[0] == '\0') return {SUPERVISOR_BIN};
  std::vector<std::string> argv;
  // Split at white space with no quoting, so one word cannot contain a space.
  std::istringstream words(command);
  for (std::string w; words >> w;) argv.push_back(w);
  return argv;
}

std::unique_ptr<Process> Sandbox::Start(const std::vector<std::string>& args,
                                        std::optional<std::string> stdout_path) {
  std::vector<std::string> argv = SupervisorCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  return StartArgv(std::move(argv), stdout_path);
}

RunResult Sandbox::Run(const std::vector<std::string>& args,
                       std::optional<std::string> stdout_path) {
  // The temporary Process lives to the end of this statement, and Wait returns a copy of the
  // result, so nothing refers to it afterwards.
  return Start(args, std::move(stdout_path))->Wait();
}

std::unique_ptr<Process> Sandbox::StartInState(const std::vector<std::string>& state,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {START_IN_STATE};
  argv.insert(argv.end(), state.begin(), state.end());
  // Divides the state words from the command to run, which has options of its own.
  argv.push_back("--");
  for (std::string& word : SupervisorCommand()) argv.push_back(std::move(word));
  argv.insert(argv.end(), args.begin(), args.end());
  return StartArgv(std::move(argv), std::nullopt);
}

RunResult Sandbox::RunInState(const std::vector<std::string>& state,
                              const std::vector<std::string>& args) {
  return StartInState(state, args)->Wait();
}

RunResult Sandbox::RunProgram(const std::vector<std::string>& argv) {
  // The program runs in the same overlays and environment as the supervisor would, but without
  // SupervisorCommand in front.
  return StartArgv(argv, std::nullopt)->Wait();
}

std::unique_ptr<Process> Sandbox::StartProgram(const std::vector<std::string>& argv) {
  return StartArgv(argv, std::nullopt);
}

std::unique_ptr<Process> Sandbox::StartOn(Stdio stdio, const std::vector<std::string>& args) {
  std::vector<std::string> argv = SupervisorCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  // Output goes straight to the caller's descriptors, which stay the caller's to close. Nothing is
  // captured, so out() and the result's texts stay empty.
  return StartArgv(std::move(argv), std::nullopt, stdio);
}

std::unique_ptr<Process> Sandbox::StartProgramOn(Stdio stdio,
                                                 const std::vector<std::string>& argv) {
  return StartArgv(argv, std::nullopt, stdio);
}

// The way all the start and run methods come: it wraps argv in an ns_run command line, builds the
// environment and the pipes, spawns, and hands the read ends to the Process.
std::unique_ptr<Process> Sandbox::StartArgv(std::vector<std::string> argv,
                                            const std::optional<std::string>& stdout_path,
                                            std::optional<Stdio> stdio) {
  std::vector<std::string> full = {NS_RUN_BIN};
  for (const char* target : kOverlayTargets) {
    full.push_back("--overlay");
    full.push_back(std::string(target) + "=" + dir_ + "/upper" + target);
  }
  for (const std::string& path : noexec_) {
    full.push_back("--noexec");
    full.push_back(path);
  }
  if (pid_namespace_) full.push_back("--pid-namespace");
  if (!terminal_.empty()) {
    full.push_back("--terminal");
    full.push_back(terminal_);
  }
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());

  // The test's own environment is not passed on: the child gets this PATH and what env_ holds, and
  // a PATH in env_ wins.
  std::map<std::string, std::string> env = {{"PATH", bin_ + ":" + extra_path_}};
  for (const auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  // Pointers are taken only now that full and env_strings have stopped growing; a later push_back
  // could move the strings.
  std::vector<char*> cargv, cenv;
  for (auto& s : full) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : env_strings) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec, so the child keeps only the copies placed on 1 and 2. A stray write end in any
  // child would keep Collect from seeing the end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdio) {
    posix_spawn_file_actions_adddup2(&actions, stdio->out, 1);
    posix_spawn_file_actions_adddup2(&actions, stdio->err, 2);
  } else if (stdout_path) {
    // Opened before ns_run starts, so the path is looked up outside the sandbox. Without O_CREAT
    // it must already exist.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path->c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  if (!stdio) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a test can signal the supervisor's whole group; with a
  // terminal, a session of its own (and so a group), for ns_run to give the terminal to.
  short group = terminal_.empty() ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own PID; it takes effect only with the SETPGROUP flag.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are reset in case the test or whatever
  // started it ignores them.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  auto p = std::unique_ptr<Process>(new Process());
  // Set before the spawn, so elapsed includes the time to start.
  p->start_ = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&p->pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn ns_run: ") + std::strerror(rc));
  if (stdio) {
    ::close(out[0]);
    ::close(err[0]);
    return p;
  }
  // The threads use the plain pointer, which stays good when the unique_ptr is moved to the
  // caller. Each takes over its read end, and Collect closes it. With stdout_path the output pipe
  // has no writer left, so its reader ends at once.
  Process* raw = p.get();
  raw->out_thread_ = std::thread([raw, fd = out[0]] { raw->Collect(fd, &raw->out_); });
  raw->err_thread_ = std::thread([raw, fd = err[0]] { raw->Collect(fd, &raw->err_); });
  return p;
}

}  // namespace e2e
