// The entry sequence: start-up, the configuration, the reporter, the run and the exit.
#include "supervisor/main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "sentry/curl_transport.h"
#include "sentry/hub.h"
#include "supervisor/build_config.h"
#include "supervisor/lookups.h"
#include "supervisor/report.h"
#include "supervisor/signal_channel.h"
#include "supervisor/subprocess.h"
#include "utils/passthrough/fd_writer.h"
#include "utils/process/orphan_reaper.h"

namespace supervisor {

namespace {

// Makes sure descriptors 0-2 are open. Otherwise the first pipe we make could take one of
// their numbers, and the child's standard streams would be wired to the wrong ends.
void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);  // not the lowest free number: give up
  }
}

// An ignored SIGCHLD survives exec; with it the kernel reaps our children itself, and no
// wait of ours (for the command or a package query) could learn how they ended. Its default
// disposition is to be ignored as well, but without that reaping.
void RestoreChildSignal() {
  struct sigaction sa;
  if (::sigaction(SIGCHLD, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) return;
  sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);
}

// The kernel gives process 1 of a PID namespace no signal whose action is the default. As
// process 1 (a container's entry point), SIGINT and SIGTERM outside the forwarding window
// are to end us all the same, with the status their default action would give; and the
// orphans that the namespace hands to us must be collected, or they stay zombies. An
// ignored SIGINT or SIGTERM stays ignored, as it would anywhere else.
void ExitAsKilled(int sig) { ::_exit(128 + sig); }

void ActAsInit() {
  if (::getpid() != 1) return;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL) continue;
    sa = {};
    sa.sa_handler = ExitAsKilled;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  // Without the thread, orphans stay zombies until we end; the command still runs.
  utils::StartOrphanReaper();
}

// The supervisor's Hub over the reporting client.
class SentryHub final : public Hub {
 public:
  explicit SentryHub(sentry::Hub hub) : hub_(std::move(hub)) {}
  std::string CaptureMessage(const sentry::MessageMaker& make) override {
    return hub_.CaptureMessage(make);
  }

 private:
  sentry::Hub hub_;
};

}  // namespace

void Init() {
  EnsureStandardDescriptors();
  RestoreChildSignal();
  ActAsInit();
  static utils::FdWriter out(STDOUT_FILENO);
  static utils::FdWriter err(STDERR_FILENO);
  utils::FdWriter::ShareWhenSame(out, err);
  stdoutWriter = &out;
  stderrWriter = &err;
  appFS = utils::HostFileSystem();
  readConfig = agent::ReadConfig;
  getServerId = serverIdFromIdentityFile;
  currentPackageAndVersion = installedProductPackage;
  osExit = [](int code) {
    if (sentry::ExchangeStillRunning()) ::_exit(code);
    std::exit(code);
  };
  testSlowStart = [] {};
  testStarted = [] {};
  notifyHook = Notify;
}

std::string ResolveDsn(bool reporting_enabled, const std::string& override_dsn,
                       const std::string& file_dsn) {
  if (!reporting_enabled) return "";
  if (!override_dsn.empty()) return override_dsn;
  return file_dsn;
}

std::string ReadDsnFile() {
  auto [file, err] = appFS->Open(kDsnPath);
  if (err) return kDefaultDsn;
  // A read error is ignored: what was read before it is the DSN.
  std::string dsn = utils::ReadAll(*file).value;
  file->Close();
  return dsn;
}

std::string FatalConfigLine() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp, n) + " config is empty\n";
}

void Main(int argc, char** argv) {
  if (argc < 2) {
    osExit(1);
    return;
  }

  auto config = readConfig(kConfigPath);
  if (config.error) {
    utils::WriteAll(STDERR_FILENO, FatalConfigLine());
    std::exit(1);
  }

  std::string file_dsn = ReadDsnFile();
  std::string dsn = ResolveDsn(config.value.ErrorReporting.Enable, kSentryDsnOverride, file_dsn);

  // Null when the DSN cannot be used: a hub without a client sends nothing, and reporting
  // trouble must not stop the command.
  auto client = sentry::NewClient(
      {dsn, sentry::NewHttpTransport(std::chrono::seconds(30)), kMaxEventBytes}, nullptr);
  auto scope = std::make_shared<sentry::Scope>();
  sentry::User user;
  user.id = getServerId();
  scope->SetUser(std::move(user));
  auto [package, version] = currentPackageAndVersion();
  scope->SetTag("name", package);
  scope->SetTag("version", version);

  SentryHub hub(sentry::Hub(std::move(client), std::move(scope)));

  Subprocess cmd(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  ReportErrorCommand report(hub, cmd, *stdoutWriter, *stderrWriter, kMaxEventBytes);
  osExit(report.Run());
}

}  // namespace supervisor
