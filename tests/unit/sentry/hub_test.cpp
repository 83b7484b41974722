// Tests of the client, scope and hub: what an event carries and where it goes.
#include "sentry/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sentry/event.h"
#include "sentry/json_string.h"
#include "support/env_guard.h"
#include "support/fixed_message.h"

namespace sentry {
namespace {

using nlohmann::json;
using namespace std::string_literals;
using testing::MatchesRegex;

struct Sent {
  std::string scheme, host, url, auth, body;
  int port = 0;
};

// Reads each body as a transport would: its size first, then in small reads.
class RecordingTransport : public Transport {
 public:
  void Send(const Request& request) override {
    uint64_t size = request.body->Size();
    std::string text;
    char buf[1000];
    while (size_t n = request.body->Read(buf, sizeof buf)) text.append(buf, n);
    EXPECT_EQ(text.size(), size) << "the size given differs from the bytes read";
    requests.push_back(
        {request.scheme, request.host, request.url, request.auth, text, request.port});
  }
  std::map<std::string, std::string> Modules() const override {
    return {{"transport-lib", "1.2.3"}};
  }
  std::vector<Sent> requests;
};

class SentryHubTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SENTRY_DSN", "SENTRY_RELEASE", "SENTRY_ENVIRONMENT"}) {
      env_.Set(name, nullptr);
    }
    scope_ = std::make_shared<Scope>();
    User user;
    user.id = "server-7";
    scope_->SetUser(user);
    scope_->SetTag("name", "quorvalent-firewall");
    scope_->SetTag("version", "4.5.6");
  }

  // Captures one message through a client made from dsn; returns the requests sent.
  std::vector<Sent> Capture(const std::string& dsn, std::string message,
                            std::string* id = nullptr) {
    std::string error;
    auto client = NewClient({dsn, transport_}, &error);
    EXPECT_TRUE(client) << error;
    if (!client) return {};
    Hub hub(client, scope_);
    std::string got = hub.CaptureMessage(testing_support::Fixed(std::move(message)));
    EXPECT_THAT(got, MatchesRegex("[0-9a-f]{32}"));
    if (id) *id = got;
    return transport_->requests;
  }

  testing_support::EnvGuard env_;
  std::shared_ptr<Scope> scope_;
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
};

TEST_F(SentryHubTest, SendsOneEventToTheStoreEndpoint) {
  std::time_t before = std::time(nullptr);
  std::string id;
  auto requests = Capture("https://pub:sec@collector.example:8443/pre/42", "boom\n", &id);
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(requests.size(), 1u);
  const Sent& r = requests[0];
  EXPECT_EQ(r.url, "https://collector.example:8443/pre/api/42/store/");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "collector.example");
  EXPECT_EQ(r.port, 8443);

  std::string prefix = "Sentry sentry_version=7, sentry_timestamp=";
  ASSERT_EQ(r.auth.substr(0, prefix.size()), prefix);
  std::size_t end = 0;
  long long stamp = std::stoll(r.auth.substr(prefix.size()), &end);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(r.auth.substr(prefix.size() + end),
            ", sentry_client=" + ClientId() + ", sentry_key=pub, sentry_secret=sec");

  json event = json::parse(r.body);
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["message"], "boom\n");
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["user"], json({{"id", "server-7"}}));
  EXPECT_EQ(event["tags"], json({{"name", "quorvalent-firewall"}, {"version", "4.5.6"}}));
  EXPECT_THAT(event["timestamp"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}"
                           "[+-][0-9]{2}:[0-9]{2}"));
  EXPECT_FALSE(event.contains("release"));
  EXPECT_FALSE(event.contains("environment"));
  // The transport names its own library among the modules.
  EXPECT_EQ(event["modules"]["transport-lib"], "1.2.3");
}

TEST_F(SentryHubTest, ServerNameIsTheHostNameReadByInit) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  Init();
  auto requests = Capture("http://pub@h/1", "m");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body)["server_name"], name);
}

TEST_F(SentryHubTest, TheMessageKeepsEveryValidByteAndReplacesInvalidOnes) {
  std::string message =
      "Command [\"x\"] returned non-zero code 3, \n\t\tStdout: 100% \0 %s\xe2\x82"
      "A,\n\t\tStderr: \xf0\x9f\x98\x80\n"s;
  auto requests = Capture("http://pub@h/1", message);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body)["message"], ValidUtf8(message));
}

TEST_F(SentryHubTest, EnvironmentVariablesFillTheClient) {
  struct Case {
    const char* label;
    const char* option_dsn;
    const char* sentry_dsn;
    const char* release;
    const char* environment;
    const char* url;  // null: nothing sent
    std::optional<std::string> event_release, event_environment;
  } cases[] = {
      {"the option wins",
       "http://a@h/1",
       "http://b@h/2",
       nullptr,
       nullptr,
       "http://h/api/1/store/",
       {},
       {}},
      {"an empty option takes SENTRY_DSN",
       "",
       "http://b@h/2",
       nullptr,
       nullptr,
       "http://h/api/2/store/",
       {},
       {}},
      {"no DSN anywhere", "", nullptr, nullptr, nullptr, nullptr, {}, {}},
      {"an empty SENTRY_DSN is no DSN", "", "", nullptr, nullptr, nullptr, {}, {}},
      {"release and environment", "http://a@h/1", nullptr, "2.0", "staging",
       "http://h/api/1/store/", "2.0", "staging"},
      {"empty release and environment count as unset",
       "http://a@h/1",
       nullptr,
       "",
       "",
       "http://h/api/1/store/",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::EnvGuard env;
    env.Set("SENTRY_DSN", c.sentry_dsn);
    env.Set("SENTRY_RELEASE", c.release);
    env.Set("SENTRY_ENVIRONMENT", c.environment);
    transport_->requests.clear();
    auto requests = Capture(c.option_dsn, "m");
    if (c.url == nullptr) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, c.url);
    json event = json::parse(requests[0].body);
    EXPECT_EQ(
        event.contains("release") ? std::optional<std::string>(event["release"]) : std::nullopt,
        c.event_release);
    EXPECT_EQ(event.contains("environment") ? std::optional<std::string>(event["environment"])
                                            : std::nullopt,
              c.event_environment);
  }
}

TEST_F(SentryHubTest, AnInvalidDsnMakesNoClient) {
  for (const char* dsn : {"https://0123@h/1\n", "ftp://k@h/1", "https://h/1", "https://k@h/x"}) {
    SCOPED_TRACE(testing::PrintToString(dsn));
    std::string error;
    EXPECT_EQ(NewClient({dsn, transport_}, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  // The environment's DSN is held to the same rules.
  env_.Set("SENTRY_DSN", "https://k@h/1/");
  std::string error;
  EXPECT_EQ(NewClient({"", transport_}, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(SentryHubTest, WithoutATransportOrAClientNothingIsSentButAnIdIsReturned) {
  auto client = NewClient({"http://k@h/1", nullptr}, nullptr);
  ASSERT_TRUE(client);
  EXPECT_THAT(Hub(client, scope_).CaptureMessage(testing_support::Fixed("m")),
              MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(Hub(nullptr, nullptr).CaptureMessage(testing_support::Fixed("m")),
              MatchesRegex("[0-9a-f]{32}"));
}

// A message made for the room the limit leaves fills the body to the limit exactly, whatever
// the event's other fields take (a long release among them); one byte more is not sent, as
// the collector would only answer 413.
TEST_F(SentryHubTest, AMadeMessageGetsTheRoomTheEventLimitLeaves) {
  env_.Set("SENTRY_RELEASE", std::string(3000, 'r').c_str());
  for (uint64_t limit : {uint64_t{5000}, uint64_t{70000}}) {
    for (int extra : {0, 1}) {
      SCOPED_TRACE(std::to_string(limit) + " bytes, " + std::to_string(extra) + " over");
      transport_->requests.clear();
      auto client = NewClient({"http://k@h/1", transport_, limit}, nullptr);
      ASSERT_TRUE(client);
      uint64_t given = 0;
      Hub(client, scope_).CaptureMessage([&](uint64_t room) {
        given = room;
        // Line feeds take two bytes each in the body.
        return Message(std::string((room + extra) / 2, '\n') +
                       std::string((room + extra) % 2, 'x'));
      });
      EXPECT_GT(given, 0u);
      if (extra == 0) {
        ASSERT_EQ(transport_->requests.size(), 1u);
        EXPECT_EQ(transport_->requests[0].body.size(), limit);
        EXPECT_NO_THROW(json::parse(transport_->requests[0].body));
      } else {
        EXPECT_TRUE(transport_->requests.empty()) << "an event over the limit was sent";
      }
    }
  }
  // Without a limit the room is unbounded; without a destination nothing is made at all.
  auto unlimited = NewClient({"http://k@h/1", transport_}, nullptr);
  uint64_t given = 0;
  Hub(unlimited, scope_).CaptureMessage([&](uint64_t room) {
    given = room;
    return Message("m");
  });
  EXPECT_EQ(given, std::numeric_limits<uint64_t>::max());
  bool made = false;
  Hub(NewClient({"http://k@h/1", nullptr, 100}, nullptr), scope_).CaptureMessage([&](uint64_t) {
    made = true;
    return Message("m");
  });
  EXPECT_FALSE(made);
}

TEST_F(SentryHubTest, EachEventHasItsOwnId) {
  auto client = NewClient({"http://k@h/1", transport_}, nullptr);
  Hub hub(client, scope_);
  std::string first = hub.CaptureMessage(testing_support::Fixed("a"));
  std::string second = hub.CaptureMessage(testing_support::Fixed("b"));
  EXPECT_NE(first, second);
  ASSERT_EQ(transport_->requests.size(), 2u);
  EXPECT_EQ(json::parse(transport_->requests[1].body)["event_id"], second);
}

// Events are captured and delivered while another thread changes the scope. Each event
// carries one state the scope was in: never one it has left (the states only move forward)
// and never a torn one (the user is set just after the tag, so it is the tag's step or the
// one before). An event captured after the changes carries the last state.
TEST_F(SentryHubTest, TheScopeMayChangeWhileEventsAreCaptured) {
  auto client = NewClient({"http://k@h/1", transport_}, nullptr);
  ASSERT_TRUE(client);
  Hub hub(client, scope_);
  constexpr int kSteps = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kSteps; ++i) {
      scope_->SetTag("version", std::to_string(i));
      User user;
      user.id = std::to_string(i);
      scope_->SetUser(user);
    }
  });
  for (int i = 0; i < 200; ++i) hub.CaptureMessage(testing_support::Fixed("m"));
  writer.join();
  hub.CaptureMessage(testing_support::Fixed("after"));
  ASSERT_EQ(transport_->requests.size(), 201u);
  int last_version = -1, last_user = -1;  // -1: the state before the first change
  for (const Sent& sent : transport_->requests) {
    json event = json::parse(sent.body);
    ASSERT_TRUE(event["tags"].contains("version") && event["user"].contains("id"))
        << "an event without the scope: " << sent.body.substr(0, 300);
    std::string version = event["tags"]["version"], user = event["user"]["id"];
    int v = version == "4.5.6" ? -1 : std::stoi(version);
    int u = user == "server-7" ? -1 : std::stoi(user);
    EXPECT_GE(v, last_version) << "an event went back to an older scope";
    EXPECT_GE(u, last_user) << "an event went back to an older scope";
    EXPECT_TRUE(u == v || u == v - 1) << "torn scope: version " << version << ", user " << user;
    EXPECT_EQ(event["tags"]["name"], "quorvalent-firewall");
    last_version = v;
    last_user = u;
  }
  EXPECT_EQ(last_version, kSteps - 1);
  EXPECT_EQ(last_user, kSteps - 1);
}

}  // namespace
}  // namespace sentry
