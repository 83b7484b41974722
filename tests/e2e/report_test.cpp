// The failure report as the collection service receives it, and everything that decides
// whether and where it goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "harness.h"

namespace {

using e2e::Collector;
using e2e::kConfigFile;
using e2e::kDsnFile;
using e2e::ReportingSandbox;
using e2e::Sandbox;
using json = nlohmann::json;
using testing_support::kTestKey;
using testing_support::TestCa;

json Body(const Collector::Request& r) { return json::parse(r.body); }

// A port of 127.0.0.1 that was free a moment ago: for a server the test starts itself, or as
// a proxy that refuses every connection.
int FreePort() {
  e2e::Listener probe;
  return probe.port();
}

TEST(Report, AFailingCommandSendsOneEventWithTheWholeStory) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  box.WriteFile("/var/quorvalent/license.json", R"({"id": "srv-0042", "other": [1, 2]})");
  box.FakeProgram("rpm",
                  "[ \"$3\" = quorvalent-firewall ] && printf '4.2.1-7' && exit 0\nexit 1\n");
  e2e::RunResult r =
      box.Run({CHILD_HELPER, "out", "50%s done\n", "err", "disk \xff full\n", "exit", "3"});
  EXPECT_TRUE(r.Exited(3)) << r.Describe();
  EXPECT_EQ(r.out, "50%s done\n");
  EXPECT_EQ(r.err, "disk \xff full\n");

  auto requests = box.collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/42/store/");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      req.headers.at("x-sentry-auth"),
      std::regex("Sentry sentry_version=7, sentry_timestamp=[0-9]+, sentry_client=[^ ,]+/[^ ,]+, "
                 "sentry_key=" +
                 std::string(kTestKey))))
      << req.headers.at("x-sentry-auth");
  json event = Body(req);
  std::string command =
      "[\"" + std::string(CHILD_HELPER) +
      "\" \"out\" \"50%s done\\n\" \"err\" \"disk \\xff full\\n\" \"exit\" \"3\"]";
  EXPECT_EQ(event["message"], "Command " + command +
                                  " returned non-zero code 3, \n\t\tStdout: 50%s done\n,\n\t\t"
                                  "Stderr: disk \xef\xbf\xbd full\n\n");
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["user"]["id"], "srv-0042");
  EXPECT_EQ(event["tags"]["name"], "quorvalent-firewall");
  EXPECT_EQ(event["tags"]["version"], "4.2.1-7");
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
}

TEST(Report, NothingIsSentWhenTheCommandSucceeds) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  e2e::RunResult r = box.Run({CHILD_HELPER, "out", "fine\n"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_TRUE(box.collector.requests().empty());
}

// The DSN file and SENTRY_DSN lead to collectors of their own, so that each case shows which
// one the report followed, not only whether one was sent.
TEST(Report, TheDestinationFollowsTheSwitchTheFileAndTheEnvironment) {
  E2E_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    const char* config;    // nullptr: no file
    const char* dsn_file;  // "FILE": the file collector's DSN, then what follows
    bool env_dsn;          // SENTRY_DSN set to the environment's collector
    size_t to_file, to_env;
  } cases[] = {
      {"reporting on, DSN file", nullptr, "FILE", false, 1, 0},
      {"reporting on, DSN file and SENTRY_DSN", nullptr, "FILE", true, 1, 0},
      {"reporting off", "ERROR_REPORTING:\n  enable: false\n", "FILE", false, 0, 0},
      {"reporting off (\"off\"), SENTRY_DSN", "ERROR_REPORTING:\n  enable: off\n", "FILE", true, 0,
       1},
      {"reporting on (\"on\"), SENTRY_DSN", "ERROR_REPORTING:\n  enable: on\n", "FILE", true, 1, 0},
      {"empty DSN file", nullptr, "", false, 0, 0},
      {"empty DSN file, SENTRY_DSN", nullptr, "", true, 0, 1},
      {"DSN file ends with a line feed, SENTRY_DSN", nullptr, "FILE\n", true, 0, 0},
      {"DSN file with a bad scheme", nullptr, "ftp://k@127.0.0.1/1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Collector file_collector, env_collector;
    if (c.config) box.WriteFile(kConfigFile, c.config);
    std::string dsn = c.dsn_file;
    if (dsn.rfind("FILE", 0) == 0) dsn = file_collector.Dsn() + dsn.substr(4);
    box.WriteFile(kDsnFile, dsn);
    if (c.env_dsn) box.SetEnv("SENTRY_DSN", env_collector.Dsn());
    e2e::RunResult r = box.Run({CHILD_HELPER, "out", "o\n", "exit", "9"});
    EXPECT_TRUE(r.Exited(9)) << r.Describe();
    EXPECT_EQ(r.out, "o\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file_collector.requests().size(), c.to_file);
    EXPECT_EQ(env_collector.requests().size(), c.to_env);
  }
}

// A DSN a packager compiled in beats the host's DSN file and SENTRY_DSN, and reporting off
// still sends nothing: the order the entry sequence resolves, seen through a build that has
// one (only the development build makes it).
TEST(Report, ACompiledInDsnBeatsTheFileAndTheEnvironment) {
  E2E_REQUIRE_SANDBOX();
  if (const char* command = std::getenv("SUPERVISOR_E2E_COMMAND"); command && *command) {
    GTEST_SKIP() << "a build with a compiled-in DSN is made beside the development build only";
  }
  Collector compiled(Collector::AtPort{COMPILED_DSN_PORT});
  ASSERT_NE(compiled.port(), 0) << "port " << COMPILED_DSN_PORT << " of 127.0.0.1 is taken";
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    bool env_dsn;
    size_t to_compiled, to_env;
  } cases[] = {
      {"DSN file", nullptr, false, 1, 0},
      {"DSN file and SENTRY_DSN", nullptr, true, 1, 0},
      // Off leaves no destination, and SENTRY_DSN is then used, as without a compiled one.
      {"reporting off, DSN file and SENTRY_DSN", "ERROR_REPORTING:\n  enable: false\n", true, 0, 1},
      {"reporting off, DSN file", "ERROR_REPORTING:\n  enable: false\n", false, 0, 0},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Collector file_collector, env_collector;
    if (c.config) box.WriteFile(kConfigFile, c.config);
    box.WriteFile(kDsnFile, file_collector.Dsn());
    if (c.env_dsn) box.SetEnv("SENTRY_DSN", env_collector.Dsn());
    e2e::RunResult r =
        box.RunProgram({SUPERVISOR_COMPILED_DSN_BIN, CHILD_HELPER, "out", "o\n", "exit", "9"});
    EXPECT_TRUE(r.Exited(9)) << r.Describe();
    EXPECT_EQ(r.out, "o\n");
    EXPECT_EQ(compiled.requests().size() - sent, c.to_compiled);
    sent = compiled.requests().size();
    EXPECT_EQ(file_collector.requests().size(), 0u);
    EXPECT_EQ(env_collector.requests().size(), c.to_env);
  }
}

TEST(Report, ABrokenConfigurationStopsBeforeTheCommand) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  box.WriteFile(kConfigFile, "ERROR_REPORTING:\n  enable: \"false\"\n");
  std::string marker = box.dir() + "/ran";
  e2e::RunResult r = box.Run({"/bin/sh", "-c", "touch " + marker});
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config is empty\n)")))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(box.collector.requests().empty());
}

// A name server that takes every question and answers none, on the first free loopback
// address of 127.77.0.0/24 (tests run side by side). A bound socket that is never read keeps
// the kernel from answering "port unreachable" in its place.
class SilentNameServer {
 public:
  SilentNameServer() {
    for (int last = 1; last < 255 && fd_ < 0; ++last) {
      address_ = "127.77.0." + std::to_string(last);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (fd_ < 0) throw std::runtime_error("silent name server: no free address");
  }
  ~SilentNameServer() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// A peer that never answers, the collector itself or the name server that would find it,
// holds the exit back by the report's bound and no longer.
TEST(Report, APeerThatNeverAnswersHoldsTheExitBackAboutThirtySeconds) {
  E2E_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    bool name_server;  // else the collector
  } cases[] = {
      {"a collector that never answers", false},
      {"a name server that never answers", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    e2e::Listener silent;
    std::optional<SilentNameServer> dns;
    if (c.name_server) {
      dns.emplace();
      // Long enough that a lookup outlives the report's bound many times over.
      box.WriteFile("/etc/resolv.conf",
                    "nameserver " + dns->address() + "\noptions timeout:30 attempts:5\n");
      box.WriteFile(kDsnFile, e2e::HttpDsn("collector.example"));
    } else {
      silent.ServeSilently();
      box.WriteFile(kDsnFile, e2e::LocalDsn(silent.port()));
    }
    e2e::RunResult r = box.Run({CHILD_HELPER, "out", "x", "exit", "7"});
    EXPECT_TRUE(r.Exited(7)) << r.Describe();
    EXPECT_EQ(r.out, "x");
    EXPECT_EQ(r.err, "");
    if (!c.name_server) {
      EXPECT_EQ(silent.connections(), 1);
    }
    EXPECT_GE(r.elapsed, std::chrono::seconds(29));
    EXPECT_LE(r.elapsed, std::chrono::seconds(35));
  }
}

// Names only a sandbox's own /etc/hosts knows, for a collector and a proxy that are to be
// looked up by name; not localhost, which the proxy rules always send directly.
constexpr char kCollectorName[] = "collector.quorvalent.test";
constexpr char kProxyName[] = "proxy.quorvalent.test";

// An /etc/hosts that gives name the address 127.0.0.1.
std::string HostsNaming(const std::string& name) {
  return "127.0.0.1 localhost\n127.0.0.1 " + name + "\n";
}

// Whether something takes connections at this port of 127.0.0.1.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

// tinyproxy on 127.0.0.1, in a sandbox of its own whose /etc/hosts alone names the collector
// kCollectorName: a request that bypassed the proxy could not resolve that name.
class Proxy {
 public:
  static constexpr char kProgram[] = "/usr/bin/tinyproxy";
  static bool Installed() { return std::filesystem::exists(kProgram); }

  Proxy() : port_(FreePort()) {
    box_.WriteFile("/etc/hosts", HostsNaming(kCollectorName));
    std::string conf = box_.dir() + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Critical\n"
                        << "User nobody\nGroup nogroup\nMaxClients 5\n";
    process_ = box_.StartProgram({kProgram, "-d", "-c", conf});
  }
  ~Proxy() { process_->Signal(SIGTERM); }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  // Waits until it takes connections, which it does a moment after its start; false when it
  // never does.
  bool WaitUntilListening() {
    return e2e::WaitUntil([&] { return Accepts(port_); });
  }
  // Whether a request the collector got came through it.
  static bool Carried(const Collector::Request& r) {
    return r.header("via").find("tinyproxy") != std::string::npos;
  }

 private:
  Sandbox box_;
  int port_;
  std::unique_ptr<e2e::Process> process_;
};

TEST(Report, AProxyCarriesTheRequest) {
  E2E_REQUIRE_SANDBOX();
  if (!Proxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  Collector collector;
  Proxy proxy;
  ASSERT_TRUE(proxy.WaitUntilListening());
  Sandbox box;
  box.WriteFile(kDsnFile,
                e2e::HttpDsn(std::string(kCollectorName) + ":" + std::to_string(collector.port())));
  box.SetEnv("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  box.SetEnv("NO_PROXY", "localhost,127.0.0.1");
  e2e::RunResult r = box.Run({CHILD_HELPER, "exit", "2"});
  EXPECT_TRUE(r.Exited(2)) << r.Describe();
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/42/store/");
  EXPECT_TRUE(Proxy::Carried(requests[0])) << requests[0].header("via");
}

// The stack limits of a tight ulimit -s, in KiB. The limit sizes not only the main thread's
// stack but that of every thread started without a size of its own: the one the report is
// sent on, and the one libcurl's threaded resolver starts to look a host name up. A collector
// given by address needs no lookup; the limit tests run the report to one under these limits.
constexpr int kSmallStacksKib[] = {16, 32};

// Runs a failing command in box a few times under a stack limit of kib KiB (the main thread's
// stack starts at a random offset below the limit, so one run may fit where another would
// not) and checks that each run ends with the command's status and adds exactly one report
// at collector, carried by the proxy where through_proxy.
void ExpectEachRunReportsOnceUnderAStackLimit(Sandbox& box, int kib, Collector& collector,
                                              bool through_proxy) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const size_t before = collector.requests().size();
    e2e::RunResult r =
        box.RunInState({"--rlimit-stack", std::to_string(kib * 1024)}, {CHILD_HELPER, "exit", "3"});
    EXPECT_TRUE(r.Exited(3)) << r.Describe();
    auto requests = collector.requests();
    EXPECT_EQ(requests.size() - before, 1u) << "reports of this run";
    if (through_proxy && requests.size() > before) {
      EXPECT_TRUE(Proxy::Carried(requests.back())) << requests.back().header("via");
    }
  }
}

// A collector named by a host name, reached directly or through a proxy also named by one,
// gets the report under a small stack limit: the lookups and the request fit the threads
// they run on. On glibc 2.17 under ulimit -s 16 such a run died of SIGSEGV and sent nothing.
TEST(Report, UnderASmallStackLimitTheReportArrivesByHostName) {
  E2E_REQUIRE_SANDBOX();
  E2E_SKIP_UNDER_EMULATION("the stack limit bounds the emulator's own reservations");
  Collector collector;
  const std::string dsn =
      e2e::HttpDsn(std::string(kCollectorName) + ":" + std::to_string(collector.port()));
  std::optional<Proxy> proxy;
  if (Proxy::Installed()) {
    proxy.emplace();
    ASSERT_TRUE(proxy->WaitUntilListening());
  }
  struct Route {
    const char* name;
    bool through_proxy;
  } routes[] = {
      {"http, the collector by host name", false},
      {"http through a proxy, the proxy and the collector by host name", true},
  };
  for (const Route& route : routes) {
    if (route.through_proxy && !proxy) {
      std::printf("%s: not tried, tinyproxy is not installed\n", route.name);
      continue;
    }
    for (int kib : kSmallStacksKib) {
      SCOPED_TRACE(std::string(route.name) + ", " + std::to_string(kib) + " KiB of stack");
      Sandbox box;
      box.WriteFile(kDsnFile, dsn);
      if (route.through_proxy) {
        // Only the proxy's sandbox knows the collector's name; this one knows the proxy's.
        box.WriteFile("/etc/hosts", HostsNaming(kProxyName));
        box.SetEnv("HTTP_PROXY",
                   "http://" + std::string(kProxyName) + ":" + std::to_string(proxy->port()));
      } else {
        box.WriteFile("/etc/hosts", HostsNaming(kCollectorName));
      }
      ExpectEachRunReportsOnceUnderAStackLimit(box, kib, collector, route.through_proxy);
    }
  }
}

// The proxy rules judge the host as libcurl connects to it, not as the DSN spells it: every
// spelling libcurl reads as a loopback address (a bare number, short forms, octal and
// hexadecimal parts, a final dot, IPv4-mapped IPv6, percent-escapes, capitals) is reached
// directly, as this host always is. The proxy here refuses every connection, so a report
// wrongly sent through it never arrives.
TEST(Report, EverySpellingOfLoopbackIsReachedDirectly) {
  E2E_REQUIRE_SANDBOX();
  const int closed_port = FreePort();
  Collector collector;
  std::string port = std::to_string(collector.port());
  const std::string hosts[] = {"2130706433",      "127.1",      "0x7f.1",
                               "127.0.0.1.",      "0177.0.0.1", "[::ffff:127.0.0.1]",
                               "127%2E0%2E0%2E1", "LOCALHOST"};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    Sandbox box;
    box.WriteFile(kDsnFile, e2e::HttpDsn(host + ":" + port));
    box.SetEnv("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed_port));
    size_t before = collector.requests().size();
    e2e::RunResult r = box.Run({CHILD_HELPER, "exit", "2"});
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_EQ(collector.requests().size(), before + 1);
  }
}

// NO_PROXY is matched against the host libcurl reads from the DSN, its percent-escapes
// decoded: "coll%65ctor" is the "collector" the entry names, and so is reached directly past
// a proxy that refuses every connection.
TEST(Report, NoProxyMatchesAnEscapedHostAsLibcurlReadsIt) {
  E2E_REQUIRE_SANDBOX();
  const int closed_port = FreePort();
  Collector collector;
  Sandbox box;
  box.WriteFile("/etc/hosts", HostsNaming(kCollectorName));
  box.WriteFile(kDsnFile,
                e2e::HttpDsn("coll%65ctor.quorvalent.test:" + std::to_string(collector.port())));
  box.SetEnv("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed_port));
  box.SetEnv("NO_PROXY", kCollectorName);
  e2e::RunResult r = box.Run({CHILD_HELPER, "exit", "2"});
  EXPECT_TRUE(r.Exited(2)) << r.Describe();
  EXPECT_EQ(collector.requests().size(), 1u);
}

}  // namespace

namespace {

TEST(Report, AnHttpsCollectorIsReachedOnlyWhenItsCertificateIsTrusted) {
  E2E_REQUIRE_SANDBOX();
  e2e::TestCa ca;
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    Sandbox box;
    Collector collector(ca.cert_file, ca.key_file);
    box.WriteFile(kDsnFile, collector.Dsn());
    if (trusted) box.SetEnv("SSL_CERT_FILE", ca.ca_file);
    e2e::RunResult r = box.Run({CHILD_HELPER, "out", "x", "exit", "4"});
    EXPECT_TRUE(r.Exited(4)) << r.Describe();
    EXPECT_EQ(r.out, "x");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(collector.requests().size(), trusted ? 1u : 0u);
  }
}

// The same over https: the name looked up, then the TLS handshake and the certificate's check
// against that name, on the same small stacks. A test of its own, as some of the variants the
// release tests run cannot do TLS at all.
TEST(Report, UnderASmallStackLimitAnHttpsReportArrivesByHostName) {
  E2E_REQUIRE_SANDBOX();
  E2E_SKIP_UNDER_EMULATION("the stack limit bounds the emulator's own reservations");
  TestCa ca;
  TestCa::Cert cert = ca.Issue("collector", "DNS:" + std::string(kCollectorName));
  Collector collector(cert.cert_file, cert.key_file);
  for (int kib : kSmallStacksKib) {
    SCOPED_TRACE("https, the collector by host name, " + std::to_string(kib) + " KiB of stack");
    Sandbox box;
    box.WriteFile("/etc/hosts", HostsNaming(kCollectorName));
    box.WriteFile(kDsnFile, "https://" + std::string(kTestKey) + "@" + kCollectorName + ":" +
                                std::to_string(collector.port()) + "/42");
    box.SetEnv("SSL_CERT_FILE", ca.ca_file);
    ExpectEachRunReportsOnceUnderAStackLimit(box, kib, collector, false);
  }
}

}  // namespace
