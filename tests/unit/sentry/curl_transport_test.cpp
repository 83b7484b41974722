#include "sentry/curl_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sentry/event.h"
#include "sentry/hub.h"

namespace sentry {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// --- Choosing the target and the proxy.

TEST(ParseTargetTest, SplitsSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::optional<std::tuple<std::string, std::string, int>> target;
  } cases[] = {
      {"https://h.example/api/1/store/", {{"https", "h.example", 443}}},
      {"http://h.example/api/1/store/", {{"http", "h.example", 80}}},
      {"http://h.example:8080/x", {{"http", "h.example", 8080}}},
      {"HTTPS://[::1]:9000/x", {{"https", "[::1]", 9000}}},
      {"https://[2001:db8::1]/x", {{"https", "[2001:db8::1]", 443}}},
      {"ftp://h/x", {}},
      {"h.example/x", {}},
      {"http://h:99999/x", {}},
      {"http:///x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = ParseTarget(c.url);
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (!target) continue;
    EXPECT_EQ(target->scheme, std::get<0>(*c.target));
    EXPECT_EQ(target->host, std::get<1>(*c.target));
    EXPECT_EQ(target->port, std::get<2>(*c.target));
  }
}

TEST(ProxyForTest, ConventionalVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    const char* url;
    Env env;
    std::optional<std::string> proxy;  // "" direct, nothing: do not send
  } cases[] = {
      {"no variables", "https://c.example/", {}, ""},
      {"https target", "https://c.example/", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"lower case", "https://c.example/", {{"https_proxy", "http://p:3128"}}, "http://p:3128"},
      {"upper case first",
       "https://c.example/",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
       "http://up:1"},
      {"empty counts as unset",
       "https://c.example/",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}},
       "http://low:2"},
      {"HTTP_PROXY is not for https", "https://c.example/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http target", "http://c.example/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"HTTPS_PROXY is not for http", "http://c.example/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"ALL_PROXY never",
       "https://c.example/",
       {{"ALL_PROXY", "http://p:1"}, {"all_proxy", "http://p:1"}},
       ""},
      // The proxy's form.
      {"no scheme means http", "https://c.example/", {{"HTTPS_PROXY", "p:3128"}}, "http://p:3128"},
      {"http default port", "https://c.example/", {{"HTTPS_PROXY", "p"}}, "http://p:80"},
      {"https default port", "https://c.example/", {{"HTTPS_PROXY", "https://p"}}, "https://p:443"},
      {"credentials and path",
       "https://c.example/",
       {{"HTTPS_PROXY", "http://u:pw@p:8080/"}},
       "http://u:pw@p:8080"},
      {"socks", "https://c.example/", {{"HTTPS_PROXY", "socks5h://p"}}, "socks5h://p:1080"},
      {"IPv6 proxy",
       "https://c.example/",
       {{"HTTPS_PROXY", "[2001:db8::2]:3128"}},
       "http://[2001:db8::2]:3128"},
      {"blanks around", "https://c.example/", {{"HTTPS_PROXY", " http://p:3 "}}, "http://p:3"},
      {"unknown scheme", "https://c.example/", {{"HTTPS_PROXY", "ftp://p"}}, std::nullopt},
      {"bad port", "https://c.example/", {{"HTTPS_PROXY", "http://p:x"}}, std::nullopt},
      {"no host", "https://c.example/", {{"HTTPS_PROXY", "http://"}}, std::nullopt},
      // NO_PROXY and loopback.
      {"NO_PROXY", "https://c.example/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "c.example"}}, ""},
      {"no_proxy", "https://c.example/", {{"HTTPS_PROXY", "p"}, {"no_proxy", "c.example"}}, ""},
      {"NO_PROXY first",
       "https://c.example/",
       {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "other.example"}, {"no_proxy", "c.example"}},
       "http://p:80"},
      {"empty NO_PROXY",
       "https://c.example/",
       {{"HTTPS_PROXY", "p"}, {"NO_PROXY", ""}, {"no_proxy", "c.example"}},
       ""},
      {"NO_PROXY by port",
       "https://c.example:8443/",
       {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "c.example:443"}},
       "http://p:80"},
      {"loopback v4", "http://127.0.0.1:9000/", {{"HTTP_PROXY", "p"}}, ""},
      {"loopback range", "http://127.3.2.1/", {{"HTTP_PROXY", "p"}}, ""},
      {"loopback v6", "http://[::1]:9000/", {{"HTTP_PROXY", "p"}}, ""},
      {"localhost", "http://localhost:9000/", {{"HTTP_PROXY", "p"}}, ""},
      {"not loopback", "http://128.0.0.1/", {{"HTTP_PROXY", "p"}}, "http://p:80"},
      // Loopback however it is spelled: as libcurl reads the host.
      {"loopback decimal", "http://2130706433:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"loopback short", "http://127.1:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"loopback hex", "http://0x7f.1:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"loopback final dot", "http://127.0.0.1.:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"loopback mapped", "http://[::ffff:127.0.0.1]:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"loopback escaped", "http://127%2E0%2E0%2E1:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"localhost final dot", "http://LOCALHOST.:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"unspecified v4", "http://0.0.0.0:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"unspecified v6", "http://[::]:9/", {{"HTTP_PROXY", "p"}}, ""},
      {"NO_PROXY on the escaped host",
       "http://192%2E0%2E2%2E2/",
       {{"HTTP_PROXY", "p"}, {"NO_PROXY", "192.0.2.2"}},
       ""},
      {"host libcurl refuses", "http://a!b/", {{"HTTP_PROXY", "p"}}, std::nullopt},
      {"host libcurl refuses, no proxy", "http://a!b/", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto target = ParseTarget(c.url);
    ASSERT_TRUE(target);
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ProxyFor(*target, lookup), c.proxy);
  }
}

TEST(NoProxyTest, Entries) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool exempt;
  } cases[] = {
      {"*", "c.example", 443, true},
      {"a.example, *", "c.example", 443, true},
      {"", "c.example", 443, false},
      {" , ", "c.example", 443, false},
      // A domain matches itself and its subdomains, not names that merely end like it.
      {"c.example", "c.example", 443, true},
      {"example", "c.example", 443, true},
      {"c.example", "x.c.example", 443, true},
      {"c.example", "abc.example", 443, false},
      {"C.Example", "c.EXAMPLE", 443, true},
      {"c.example.", "c.example", 443, true},
      {"c.example", "c.example.", 443, true},
      {"a.example,  c.example  ", "c.example", 443, true},
      // A leading dot or "*." matches subdomains only.
      {".c.example", "x.c.example", 443, true},
      {".c.example", "c.example", 443, false},
      {"*.c.example", "x.c.example", 443, true},
      {"*.c.example", "c.example", 443, false},
      // With a port, only that port.
      {"c.example:443", "c.example", 443, true},
      {"c.example:443", "c.example", 8443, false},
      {"c.example:x", "c.example", 443, false},
      // Addresses and ranges, never matched by name.
      {"192.0.2.10", "192.0.2.10", 443, true},
      {"192.0.2.10", "192.0.2.11", 443, false},
      {"192.0.2.10:8080", "192.0.2.10", 8080, true},
      {"192.0.2.10:8080", "192.0.2.10", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"192.0.2.0/25", "192.0.2.127", 443, true},
      {"192.0.2.0/25", "192.0.2.128", 443, false},
      {"0.0.0.0/0", "203.0.113.9", 443, true},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 80, false},
      {"2001:db8::/32", "[2001:db8:ffff::5]", 443, true},
      {"2001:db8::/32", "[2001:db9::1]", 443, false},
      // The host as it is connected to, whatever its spelling.
      {"10.0.0.0/8", "[::ffff:10.0.0.1]", 443, true},
      {"192.0.2.2", "192%2E0%2E2%2E2", 443, true},
      {"192.0.2.2", "3221225986", 443, true},
      {"c.example", "C%2Eexample", 443, true},
      // An address has no subdomains: a name entry never matches it, however it ends.
      {"0.2.2", "192.0.2.2", 443, false},
      {".2.2", "192.0.2.2", 443, false},
      {"2.2", "192.0.2.2", 443, false},
      {"example", "192.0.2.2", 443, false},
      // "*" with a port: every host, on that port only.
      {"*:8443", "c.example", 8443, true},
      {"*:8443", "c.example", 443, false},
      {"*:8443", "192.0.2.2", 8443, true},
      // A host libcurl could not send to is exempted by nothing.
      {"*", "a!b", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.exempt);
  }
}

// --- SIGPIPE.

bool SigpipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(ScopedSigpipeBlockTest, AWriteToAGonePeerDoesNotEndTheProcess) {
  ASSERT_FALSE(SigpipeBlocked());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  {
    ScopedSigpipeBlock guard;
    EXPECT_TRUE(SigpipeBlocked());
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  close(fds[1]);
  EXPECT_FALSE(SigpipePending());
  EXPECT_FALSE(SigpipeBlocked());
}

TEST(ScopedSigpipeBlockTest, LeavesASigpipeThatWasPendingBefore) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old), 0);
  raise(SIGPIPE);
  ASSERT_TRUE(SigpipePending());
  { ScopedSigpipeBlock guard; }
  EXPECT_TRUE(SigpipePending());
  EXPECT_TRUE(SigpipeBlocked());
  timespec zero{};
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// --- Delivery over real connections.

// Clears the variables the transport reads, so that the machine's settings cannot steer
// requests meant for the test's own servers.
class CurlTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy", "SENTRY_DSN", "SENTRY_RELEASE",
                             "SENTRY_ENVIRONMENT", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      SetEnv(name, nullptr);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void SetEnv(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct Received {
  std::string method, path, body;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
};

// A collector on 127.0.0.1 that records every request.
class Collector {
 public:
  using Respond = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit Collector(Respond respond = nullptr,
                     std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    auto handler = [this, respond](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.method, req.path, req.body, {}});
        for (const auto& [k, v] : req.headers) received_.back().headers.emplace(k, v);
      }
      if (respond) {
        respond(req, res);
      } else {
        res.set_content(R"({"id":"x"})", "application/json");
      }
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Collector() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;
};

std::string Header(const Received& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

std::string Awkward(size_t size) {
  std::string s;
  const std::string pattern =
      "line \"quoted\" \\ \t%s\n\0\x01\xe2\x82"
      "A\xf0\x9f\x98\x80 "s;
  while (s.size() < size) s += pattern;
  return s;
}

TEST_F(CurlTransportTest, DeliversOnePostWithTheEvent) {
  Collector collector;
  std::string dsn = "http://pub:sec@127.0.0.1:" + std::to_string(collector.port()) + "/1";
  auto client = NewClient({dsn, NewHttpTransport(std::chrono::seconds(30))}, nullptr);
  ASSERT_TRUE(client);
  auto scope = std::make_shared<Scope>();
  User user;
  user.id = "server-1";
  scope->SetUser(user);
  // Large enough that libcurl would otherwise ask for 100-continue and wait for it.
  std::string message = Awkward(3 << 20);
  std::string expected = ValidUtf8(message);
  std::string id = Hub(client, scope).CaptureMessage(message);

  auto received = collector.received();
  ASSERT_EQ(received.size(), 1u);
  const Received& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/1/store/");
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_THAT(Header(r, "X-Sentry-Auth"), StartsWith("Sentry sentry_version=7, sentry_timestamp="));
  EXPECT_THAT(Header(r, "X-Sentry-Auth"),
              HasSubstr(", sentry_client=" + ClientId() + ", sentry_key=pub, sentry_secret=sec"));
  EXPECT_EQ(Header(r, "Expect"), "<none>");
  EXPECT_EQ(Header(r, "Content-Encoding"), "<none>");
  EXPECT_EQ(Header(r, "Content-Length"), std::to_string(r.body.size()));
  json event = json::parse(r.body);
  EXPECT_EQ(event["event_id"], id);
  EXPECT_TRUE(event["message"] == expected) << "the message did not arrive intact";
}

// The body as the collector receives it: byte for byte the whole-body encoding, whatever the
// output, with its exact length announced.
TEST_F(CurlTransportTest, TheCollectorReceivesTheWholeBodyEncoding) {
  Collector collector;
  std::string url = "http://127.0.0.1:" + std::to_string(collector.port()) + "/api/1/store/";
  auto transport = NewHttpTransport(std::chrono::seconds(30));
  std::string big = Awkward(6 << 20);
  std::vector<std::string> big_pieces;
  for (size_t at = 0; at < big.size(); at += (2 << 20) + 1) {
    big_pieces.push_back(big.substr(at, (2 << 20) + 1));
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"plain text", {"Command [\"x\"] returned non-zero code 1, \n\t\tStdout: ", "ok\n", "\n"}},
      {"invalid bytes", {"\xff\xfe\xc0\xaf", "\xed\xa0\x80\xf4\x90\x80\x80"}},
      {"control characters", {std::string(70000, '\x1b'), std::string(3, '\0')}},
      {"a sequence cut at a chunk boundary", {"a\xf0\x9f", "\x98\x80", "\xe2", "\x82\xac"}},
      {"empty output", {"", ""}},
      {"several MB", big_pieces},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    event.event_id = "0123456789abcdef0123456789abcdef";
    event.timestamp = "2024-03-05T14:07:09.123456+01:00";
    event.tags = {{"name", "quorvalent-firewall"}};
    Message message;
    for (const auto& piece : c.pieces) {
      message.AppendLent(piece);
      event.message += piece;
    }
    std::string want = EventJson(event);
    EventBody body(event, std::move(message));
    transport->Send(url, "Sentry sentry_key=k", body);
    auto received = collector.received();
    ASSERT_EQ(received.size(), ++sent);
    const Received& r = received.back();
    EXPECT_EQ(Header(r, "Content-Length"), std::to_string(want.size()));
    ASSERT_EQ(r.body.size(), want.size());
    EXPECT_TRUE(r.body == want) << "the body differs from the whole-body encoding";
  }
}

TEST_F(CurlTransportTest, AnAuthValueWithALineBreakIsNotSent) {
  Collector collector;
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  std::string url = "http://127.0.0.1:" + std::to_string(collector.port()) + "/api/1/store/";
  transport->Send(url, "Sentry sentry_key=k\r\nX-Injected: 1", "{}");
  transport->Send(url, "Sentry sentry_key=k\nX-Injected: 1", "{}");
  EXPECT_TRUE(collector.received().empty());
}

TEST_F(CurlTransportTest, ReturnsOnceTheHeadersHaveArrived) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Collector collector([&](const httplib::Request&, httplib::Response& res) {
    // Headers now, the body only when the test lets go.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      std::unique_lock lock(mu);
      cv.wait_for(lock, 60s, [&] { return release; });
      sink.done();
      return true;
    });
  });
  auto transport = NewHttpTransport(std::chrono::seconds(30));
  std::string url = "http://127.0.0.1:" + std::to_string(collector.port()) + "/api/1/store/";
  auto start = std::chrono::steady_clock::now();
  transport->Send(url, "Sentry sentry_key=k", "{}");
  auto elapsed = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(collector.received().size(), 1u);
  EXPECT_LT(elapsed, 20s) << "the transfer waited for the body";
}

// A raw TCP listener on 127.0.0.1 whose connections a test handles itself.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

  // Runs handle(fd) for each accepted connection on a thread of its own; fd is closed after.
  void Serve(std::function<void(int)> handle) {
    thread_ = std::thread([this, handle] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ++connections_;
        handle(conn);
        close(conn);
      }
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads a request's head (up to the blank line).
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

TEST_F(CurlTransportTest, AServerThatNeverAnswersIsGivenUpAfterTheTimeout) {
  Listener silent;  // the kernel completes the handshake; nobody ever reads or answers
  auto transport = NewHttpTransport(std::chrono::milliseconds(1000));
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/1/store/";
  auto start = std::chrono::steady_clock::now();
  transport->Send(url, "Sentry sentry_key=k", "{}");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 10s);
}

TEST_F(CurlTransportTest, APeerThatHangsUpMidRequestDoesNotEndTheProcess) {
  Listener rude;
  rude.Serve([](int fd) {
    char buf[65536];
    (void)!read(fd, buf, sizeof buf);
    linger hard{1, 0};  // reset rather than a polite close
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  std::string url = "http://127.0.0.1:" + std::to_string(rude.port()) + "/api/1/store/";
  std::string body(16 << 20, 'x');
  for (int i = 0; i < 3; ++i) transport->Send(url, "Sentry sentry_key=k", body);
  EXPECT_GE(rude.connections(), 1);
  EXPECT_FALSE(SigpipePending());
  EXPECT_FALSE(SigpipeBlocked());
}

// Pieces lent to a message, each counting its releases.
struct CountedPieces {
  CountedPieces(size_t count, size_t size, char c) : text(size, c), released(count) {}
  Message Lend() {
    Message message;
    for (auto& r : released) message.AppendLent(text, [&r] { ++r; });
    return message;
  }
  int total() const {
    int sum = 0;
    for (const auto& r : released) sum += r;
    return sum;
  }
  std::string text;
  std::vector<std::atomic<int>> released;
};

TEST_F(CurlTransportTest, ACollectorThatStopsReadingPartwayIsGivenUpAtTheTimeout) {
  Listener stalled;
  std::atomic<bool> done{false};
  std::atomic<size_t> got{0};
  stalled.Serve([&](int fd) {
    char buf[65536];
    while (got < (1 << 20)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    while (!done) std::this_thread::sleep_for(10ms);  // neither reads nor answers
  });
  // 64 pieces of 1 MiB: a body of 64 MiB, of which the collector takes 1 MiB and the
  // connection's buffers some more.
  CountedPieces pieces(64, 1 << 20, 'x');
  Event event;
  EventBody body(event, pieces.Lend());
  auto transport = NewHttpTransport(std::chrono::milliseconds(4000));
  std::string url = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/api/1/store/";
  auto start = std::chrono::steady_clock::now();
  transport->Send(url, "Sentry sentry_key=k", body);
  auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  EXPECT_GE(got, size_t{1} << 20);
  EXPECT_GE(elapsed, 3900ms);
  EXPECT_LT(elapsed, 15s);
  // The pieces sent were released as they went; the rest go with the body.
  EXPECT_GE(pieces.total(), 1);
  EXPECT_LT(pieces.total(), 64);
  EXPECT_FALSE(SigpipePending());
}

TEST_F(CurlTransportTest, APeerThatHangsUpPartwayEndsTheSendAndLosesNothingElse) {
  Listener rude;
  rude.Serve([](int fd) {
    char buf[65536];
    size_t got = 0;
    while (got < (1 << 20)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  CountedPieces pieces(16, 512 << 10, '\x1b');
  {
    Event event;
    EventBody body(event, pieces.Lend());
    auto transport = NewHttpTransport(std::chrono::seconds(60));
    auto start = std::chrono::steady_clock::now();
    transport->Send("http://127.0.0.1:" + std::to_string(rude.port()) + "/api/1/store/",
                    "Sentry sentry_key=k", body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the send waited for the bound";
  }
  for (const auto& r : pieces.released) EXPECT_EQ(r, 1);
  EXPECT_FALSE(SigpipePending());
  EXPECT_FALSE(SigpipeBlocked());
}

// A body whose size pass takes its time: the pass counts against the bound.
class SlowToSizeBody : public Body {
 public:
  uint64_t Size() override {
    std::this_thread::sleep_for(1200ms);
    return 2;
  }
  size_t Read(char* out, size_t n) override {
    size_t take = std::min(n, size_t{2} - off_);
    std::memcpy(out, "{}" + off_, take);
    off_ += take;
    return take;
  }

 private:
  size_t off_ = 0;
};

TEST_F(CurlTransportTest, TheBoundCoversTheBodysSizePass) {
  Listener silent;  // accepts, never answers
  auto transport = NewHttpTransport(std::chrono::milliseconds(2000));
  SlowToSizeBody body;
  auto start = std::chrono::steady_clock::now();
  transport->Send("http://127.0.0.1:" + std::to_string(silent.port()) + "/api/1/store/",
                  "Sentry sentry_key=k", body);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 2900ms) << "the time-out started after the size pass";
}

TEST_F(CurlTransportTest, UsesTheProxyFromTheUpperCaseVariable) {
  Listener proxy;
  std::mutex mu;
  std::string head;
  proxy.Serve([&](int fd) {
    std::string got = ReadHead(fd);
    {
      std::lock_guard lock(mu);
      head = got;
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(fd, reply, sizeof reply - 1);
  });
  std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  SetEnv("HTTP_PROXY", address.c_str());       // no scheme: http
  SetEnv("http_proxy", "http://127.0.0.1:9");  // upper case wins
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  transport->Send("http://collector.invalid/api/1/store/", "Sentry sentry_key=k", "{}");
  std::lock_guard lock(mu);
  EXPECT_THAT(head, StartsWith("POST http://collector.invalid/api/1/store/ HTTP/1.1\r\n"));
}

TEST_F(CurlTransportTest, ProxyVariablesThatDoNotApplyAreNotUsed) {
  Listener proxy;
  proxy.Serve([](int fd) { ReadHead(fd); });
  std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> env;
  } cases[] = {
      {"ALL_PROXY", {{"ALL_PROXY", address.c_str()}, {"all_proxy", address.c_str()}}},
      {"NO_PROXY exempts the host",
       {{"HTTP_PROXY", address.c_str()}, {"NO_PROXY", "collector.invalid"}}},
      {"https proxy for an http target", {{"HTTPS_PROXY", address.c_str()}}},
  };
  auto transport = NewHttpTransport(std::chrono::seconds(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    transport->Send("http://collector.invalid/api/1/store/", "Sentry sentry_key=k", "{}");
    for (const auto& [name, value] : c.env) SetEnv(name, nullptr);
    EXPECT_EQ(proxy.connections(), 0);
  }
}

TEST_F(CurlTransportTest, ReportsTheLoadedLibcurlVersion) {
  Collector collector;
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  transport->Send("http://127.0.0.1:" + std::to_string(collector.port()) + "/api/1/store/",
                  "Sentry sentry_key=k", "{}");
  ASSERT_EQ(collector.received().size(), 1u);
  EXPECT_THAT(LoadedCurlVersion(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*"));
}

// A throw-away certificate authority and the server certificates it signed: "good" for
// 127.0.0.1, "wrong" for another name, "named" for collector.invalid.
class TlsFiles {
 public:
  TlsFiles() {
    char dir[] = "/tmp/sentry_tls_XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::string d = dir_.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(dir_ / "good.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(dir_ / "wrong.ext") << "subjectAltName=DNS:other.example\n";
    std::ofstream(dir_ / "named.ext") << "subjectAltName=DNS:collector.invalid\n";
    std::string script =
        "cd " + d + " && exec >log 2>&1 && " + "openssl req -x509" + key +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && " +
        "for name in good wrong named; do " + "openssl req" + key +
        " -keyout $name.key -out $name.csr -subj /CN=server && " +
        "openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 " +
        "-extfile $name.ext -out $name.pem || exit 1; done && " +
        "mkdir certs && cp ca.pem certs/ && openssl rehash certs";
    ok_ = std::system(script.c_str()) == 0;
  }
  ~TlsFiles() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST_F(CurlTransportTest, VerifiesTheServerAgainstTheChosenTrustStore) {
  TlsFiles tls;
  ASSERT_TRUE(tls.ok()) << tls.log();
  struct Case {
    const char* label;
    const char* server;  // which certificate the server shows
    const char* cert_file;
    const char* cert_dir;
    bool delivered;
  } cases[] = {
      {"SSL_CERT_FILE", "good", "ca.pem", nullptr, true},
      {"SSL_CERT_DIR", "good", nullptr, "certs", true},
      {"the system store does not know the test CA", "good", nullptr, nullptr, false},
      {"the name must match", "wrong", "ca.pem", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetEnv("SSL_CERT_FILE", c.cert_file ? tls.path(c.cert_file).c_str() : nullptr);
    SetEnv("SSL_CERT_DIR", c.cert_dir ? tls.path(c.cert_dir).c_str() : nullptr);
    std::string cert = tls.path(std::string(c.server) + ".pem");
    std::string key = tls.path(std::string(c.server) + ".key");
    Collector collector(nullptr, std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    auto transport = NewHttpTransport(std::chrono::seconds(10));
    transport->Send("https://127.0.0.1:" + std::to_string(collector.port()) + "/api/1/store/",
                    "Sentry sentry_key=k", "{}");
    EXPECT_EQ(collector.received().size(), c.delivered ? 1u : 0u);
  }
}

// Copies bytes both ways between a and b until one side closes.
void Relay(int a, int b) {
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      if (write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

TEST_F(CurlTransportTest, TunnelsHttpsThroughTheProxy) {
  TlsFiles tls;
  ASSERT_TRUE(tls.ok()) << tls.log();
  std::string cert = tls.path("named.pem"), key = tls.path("named.key");
  Collector collector(nullptr, std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  // A CONNECT proxy that sends every tunnel to the collector, whatever name was asked for.
  Listener proxy;
  std::mutex mu;
  std::string head;
  proxy.Serve([&](int fd) {
    std::string got = ReadHead(fd);
    {
      std::lock_guard lock(mu);
      head = got;
    }
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(collector.port()));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (write(fd, ok, sizeof ok - 1) == sizeof ok - 1) Relay(fd, upstream);
    }
    close(upstream);
  });
  SetEnv("SSL_CERT_FILE", tls.path("ca.pem").c_str());
  SetEnv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  transport->Send("https://collector.invalid/api/1/store/", "Sentry sentry_key=k", "{\"a\":1}");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(head, StartsWith("CONNECT collector.invalid:443 HTTP/1.1\r\n"));
  }
  // The tunnel's own "200" is not the collector's answer: the request still went through.
  auto received = collector.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/1/store/");
  EXPECT_EQ(received[0].body, "{\"a\":1}");
}

}  // namespace
}  // namespace sentry
