// Tests of the libcurl transport against real local servers, proxies and a test CA.
#include "sentry/curl_transport.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sentry/dsn.h"
#include "sentry/event.h"
#include "sentry/event_body.h"
#include "sentry/hub.h"
#include "sentry/json_string.h"
#include "support/collector.h"
#include "support/env_guard.h"
#include "support/event_json.h"
#include "support/fixed_message.h"
#include "support/listener.h"
#include "support/signal_state.h"
#include "support/string_body.h"
#include "support/test_ca.h"

namespace sentry {
namespace {

using testing_support::EventJson;
using testing_support::StringBody;
using testing_support::TestEvent;

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::Collector;
using testing_support::Listener;
using testing_support::TestCa;

using testing_support::SigpipeBlocked;
using testing_support::SigpipePending;

constexpr char kAuth[] = "Sentry sentry_key=k";

// The request for project 1's store endpoint at scheme://host_port, as a DSN gives it.
Request StoreAt(const std::string& scheme, const std::string& host_port, Body& body) {
  return StoreRequest(Dsn::Parse(scheme + "://k@" + host_port + "/1", nullptr).value(), kAuth,
                      body);
}

std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

// Sends text whole to project 1's store endpoint at scheme://host_port.
void SendText(Transport& transport, const std::string& scheme, const std::string& host_port,
              const std::string& text) {
  StringBody body(text);
  transport.Send(StoreAt(scheme, host_port, body));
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
  void SetEnv(const char* name, const char* value) { env_.Set(name, value); }

 private:
  testing_support::EnvGuard env_;
};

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
  // The transport carries whatever body it is given; keeping a report within the event limit
  // is the report's business, not the transport's.
  collector.AllowOversized();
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
  std::string id = Hub(client, scope).CaptureMessage(testing_support::Fixed(message));

  auto received = collector.requests();
  ASSERT_EQ(received.size(), 1u);
  const Collector::Request& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/1/store/");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_THAT(r.header("x-sentry-auth"), StartsWith("Sentry sentry_version=7, sentry_timestamp="));
  EXPECT_THAT(r.header("x-sentry-auth"),
              HasSubstr(", sentry_client=" + ClientId() + ", sentry_key=pub, sentry_secret=sec"));
  EXPECT_EQ(r.header("expect"), "<none>");
  EXPECT_EQ(r.header("content-encoding"), "<none>");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  json event = json::parse(r.body);
  EXPECT_EQ(event["event_id"], id);
  EXPECT_TRUE(event["message"] == expected) << "the message did not arrive intact";
}

// The body as the collector receives it: byte for byte the whole-body encoding, whatever the
// output, with its exact length announced.
TEST_F(CurlTransportTest, TheCollectorReceivesTheWholeBodyEncoding) {
  Collector collector;
  collector.AllowOversized();  // the transport's bodies have no limit of their own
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
    TestEvent event;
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
    transport->Send(StoreAt("http", Local(collector.port()), body));
    auto received = collector.requests();
    ASSERT_EQ(received.size(), ++sent);
    const Collector::Request& r = received.back();
    EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
    ASSERT_EQ(r.body.size(), want.size());
    EXPECT_TRUE(r.body == want) << "the body differs from the whole-body encoding";
  }
}

TEST_F(CurlTransportTest, AnAuthValueWithALineBreakIsNotSent) {
  Collector collector;
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  std::string text = "{}";
  for (const char* auth :
       {"Sentry sentry_key=k\r\nX-Injected: 1", "Sentry sentry_key=k\nX-Injected: 1"}) {
    StringBody body(text);
    Request request = StoreAt("http", Local(collector.port()), body);
    request.auth = auth;
    transport->Send(request);
  }
  EXPECT_TRUE(collector.requests().empty());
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
  auto start = std::chrono::steady_clock::now();
  SendText(*transport, "http", Local(collector.port()), "{}");
  auto elapsed = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(collector.requests().size(), 1u);
  EXPECT_LT(elapsed, 20s) << "the transfer waited for the body";
}

// Reads a request's head (up to the blank line).
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

// The head of the request a test proxy read last: written on the listener's thread, read on
// the test's.
class RecordedHead {
 public:
  void Read(int fd) {
    std::string got = ReadHead(fd);
    std::lock_guard lock(mu_);
    head_ = std::move(got);
  }
  std::string Get() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  std::mutex mu_;
  std::string head_;
};

TEST_F(CurlTransportTest, AServerThatNeverAnswersIsGivenUpAfterTheTimeout) {
  Listener silent;  // the kernel completes the handshake; nobody ever reads or answers
  auto transport = NewHttpTransport(std::chrono::milliseconds(1000));
  auto start = std::chrono::steady_clock::now();
  SendText(*transport, "http", Local(silent.port()), "{}");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 10s);
}

TEST_F(CurlTransportTest, APeerThatHangsUpMidRequestDoesNotEndTheProcess) {
  Listener rude;
  rude.Serve([](int fd) {
    testing_support::ReadUpTo(fd, 65536);
    testing_support::ResetOnClose(fd);
  });
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  std::string body(16 << 20, 'x');
  for (int i = 0; i < 3; ++i) SendText(*transport, "http", Local(rude.port()), body);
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
    got = testing_support::ReadUpTo(fd, 1 << 20);
    while (!done) std::this_thread::sleep_for(10ms);  // neither reads nor answers
  });
  // 64 pieces of 1 MiB: a body of 64 MiB, of which the collector takes 1 MiB and the
  // connection's buffers some more.
  CountedPieces pieces(64, 1 << 20, 'x');
  Event event;
  EventBody body(event, pieces.Lend());
  auto transport = NewHttpTransport(std::chrono::milliseconds(4000));
  auto start = std::chrono::steady_clock::now();
  transport->Send(StoreAt("http", Local(stalled.port()), body));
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
    testing_support::ReadUpTo(fd, 1 << 20);
    testing_support::ResetOnClose(fd);
  });
  CountedPieces pieces(16, 512 << 10, '\x1b');
  {
    Event event;
    EventBody body(event, pieces.Lend());
    auto transport = NewHttpTransport(std::chrono::seconds(60));
    auto start = std::chrono::steady_clock::now();
    transport->Send(StoreAt("http", Local(rude.port()), body));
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
  transport->Send(StoreAt("http", Local(silent.port()), body));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 2900ms) << "the time-out started after the size pass";
}

TEST_F(CurlTransportTest, UsesTheProxyFromTheUpperCaseVariable) {
  Listener proxy;
  RecordedHead head;
  proxy.Serve([&](int fd) {
    head.Read(fd);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(fd, reply, sizeof reply - 1);
  });
  std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  SetEnv("HTTP_PROXY", address.c_str());       // no scheme: http
  SetEnv("http_proxy", "http://127.0.0.1:9");  // upper case wins
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  SendText(*transport, "http", "collector.invalid", "{}");
  EXPECT_THAT(head.Get(), StartsWith("POST http://collector.invalid/api/1/store/ HTTP/1.1\r\n"));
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
    SendText(*transport, "http", "collector.invalid", "{}");
    for (const auto& [name, value] : c.env) SetEnv(name, nullptr);
    EXPECT_EQ(proxy.connections(), 0);
  }
}

// The modules name the libcurl a send has loaded, as that library itself gives its version.
TEST_F(CurlTransportTest, NamesTheLoadedLibcurlAmongItsModules) {
  Collector collector;
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  SendText(*transport, "http", Local(collector.port()), "{}");
  ASSERT_EQ(collector.requests().size(), 1u);
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the send did not load libcurl";
  auto curl_version = reinterpret_cast<const char* (*)()>(dlsym(lib, "curl_version"));
  ASSERT_NE(curl_version, nullptr);
  std::string text = curl_version();  // "libcurl/7.88.1 OpenSSL/3.0.11 ..."
  ASSERT_THAT(text, StartsWith("libcurl/"));
  std::string version = text.substr(8, text.find(' ') - 8);
  EXPECT_THAT(version, testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*"));
  EXPECT_EQ(transport->Modules(), (std::map<std::string, std::string>{{"libcurl", version}}));
  dlclose(lib);
}

TEST_F(CurlTransportTest, VerifiesTheServerAgainstTheChosenTrustStore) {
  TestCa ca;
  TestCa::Cert good{ca.cert_file, ca.key_file};  // for 127.0.0.1
  TestCa::Cert wrong = ca.Issue("wrong", "DNS:other.example");
  struct Case {
    const char* label;
    const TestCa::Cert& server;  // the certificate the server shows
    const char* cert_file;
    const char* cert_dir;
    bool delivered;
  } cases[] = {
      {"SSL_CERT_FILE", good, ca.ca_file.c_str(), nullptr, true},
      {"SSL_CERT_DIR", good, nullptr, ca.cert_dir.c_str(), true},
      {"the system store does not know the test CA", good, nullptr, nullptr, false},
      {"the name must match", wrong, ca.ca_file.c_str(), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetEnv("SSL_CERT_FILE", c.cert_file);
    SetEnv("SSL_CERT_DIR", c.cert_dir);
    Collector collector(c.server.cert_file, c.server.key_file);
    auto transport = NewHttpTransport(std::chrono::seconds(10));
    SendText(*transport, "https", Local(collector.port()), "{}");
    EXPECT_EQ(collector.requests().size(), c.delivered ? 1u : 0u);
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
  TestCa ca;
  TestCa::Cert named = ca.Issue("named", "DNS:collector.invalid");
  Collector collector(named.cert_file, named.key_file);
  // A CONNECT proxy that sends every tunnel to the collector, whatever name was asked for.
  Listener proxy;
  RecordedHead head;
  proxy.Serve([&](int fd) {
    head.Read(fd);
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
  SetEnv("SSL_CERT_FILE", ca.ca_file.c_str());
  SetEnv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  auto transport = NewHttpTransport(std::chrono::seconds(10));
  SendText(*transport, "https", "collector.invalid", "{\"a\":1}");
  EXPECT_THAT(head.Get(), StartsWith("CONNECT collector.invalid:443 HTTP/1.1\r\n"));
  // The tunnel's own "200" is not the collector's answer: the request still went through.
  auto received = collector.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/1/store/");
  EXPECT_EQ(received[0].body, "{\"a\":1}");
}

}  // namespace
}  // namespace sentry
