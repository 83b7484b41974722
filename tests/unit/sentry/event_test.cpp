// Tests of the event: its fields, its encoding, the streamed body and the service's schema.
#include "sentry/event.h"
#include "sentry/event_body.h"
#include "sentry/json_string.h"
#include "support/event_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>

namespace sentry {
namespace {

using nlohmann::json;
using namespace std::string_literals;
using testing::MatchesRegex;
using testing_support::EventJson;
using testing_support::TestEvent;

const std::string kFffd = "\xef\xbf\xbd";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out(testing_support::JsonStringSize(s), '?');
  char* end = testing_support::WriteJsonString(s, out.data());
  EXPECT_EQ(end, out.data() + out.size()) << "size and written length differ";
  return out;
}

TEST(Utf8Test, EveryInvalidByteBecomesOneReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // three bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // four bytes
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xe2\x82"
       "A",
       Repeat(kFffd, 2) + "A"},  // a cut sequence: one per byte
      {"\xf0\x9f\x98", Repeat(kFffd, 3)},
      {"a\xc3", "a" + kFffd},
      {"\x80", kFffd},  // a lone continuation byte
      {"\xff\xfe", Repeat(kFffd, 2)},
      {"\xc0\xaf", Repeat(kFffd, 2)},  // overlong "/"
      {"\xc1\xbf", Repeat(kFffd, 2)},
      {"\xe0\x80\xaf", Repeat(kFffd, 3)},
      {"\xf0\x80\x80\xaf", Repeat(kFffd, 4)},
      {"\xed\xa0\x80", Repeat(kFffd, 3)},      // surrogate U+D800
      {"\xed\xbf\xbf", Repeat(kFffd, 3)},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", Repeat(kFffd, 4)},  // above U+10FFFF
      {"\xf5\x80\x80\x80", Repeat(kFffd, 4)},
      {"x\xe2\x82\xac\x82y", "x\xe2\x82\xac" + kFffd + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ValidUtf8(c.in), c.out);
    // The JSON writer makes the same replacements.
    EXPECT_EQ(json::parse(JsonString(c.in)).get<std::string>(), c.out);
  }
}

TEST(JsonStringTest, AwkwardBytesAreEscaped) {
  struct Case {
    std::string in;
    std::string literal;
  } cases[] = {
      {"", R"("")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"%s %d", R"("%s %d")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc0\"", "\"" + kFffd + "\\\"\""},
      {"\xe2\x82\n", "\"" + Repeat(kFffd, 2) + "\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(JsonString(c.in), c.literal);
  }
}

TEST(JsonStringTest, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  all += all;
  EXPECT_EQ(json::parse(JsonString(all)).get<std::string>(), ValidUtf8(all));
}

TestEvent FullEvent() {
  TestEvent event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.timestamp = "2024-03-05T14:07:09.123456+01:00";
  event.message = "Command [\"false\"] returned non-zero code 1, \n\t\tStdout: \0\xff,\n"s;
  event.user_id = "server-1";
  event.tags = {{"name", "quorvalent-firewall"}, {"version", "1.2.3"}};
  event.server_name = "host.example";
  event.release = "r1";
  event.environment = "production";
  event.modules = {{"libcurl", "7.88.1"}};
  return event;
}

TEST(EventJsonTest, CarriesTheCapturedFields) {
  TestEvent event = FullEvent();
  json j = json::parse(EventJson(event));
  EXPECT_EQ(j["event_id"], event.event_id);
  EXPECT_EQ(j["timestamp"], event.timestamp);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["message"], ValidUtf8(event.message));
  EXPECT_EQ(j["user"], json({{"id", "server-1"}}));
  EXPECT_EQ(j["tags"], json({{"name", "quorvalent-firewall"}, {"version", "1.2.3"}}));
  EXPECT_EQ(j["server_name"], "host.example");
  EXPECT_EQ(j["release"], "r1");
  EXPECT_EQ(j["environment"], "production");
}

TEST(EventJsonTest, AddsTheClientsStandardFields) {
  json j = json::parse(EventJson(FullEvent()));
  EXPECT_EQ(j["platform"], "native");
  EXPECT_EQ(j["sdk"], json({{"name", kClientName}, {"version", kClientVersion}}));
  EXPECT_EQ(ClientId(), std::string(kClientName) + "/" + kClientVersion);

  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(j["contexts"]["device"]["arch"], u.machine);
  EXPECT_EQ(j["contexts"]["os"]["name"], u.sysname);
  EXPECT_EQ(j["contexts"]["os"]["version"], u.release);
  EXPECT_EQ(j["contexts"]["runtime"]["name"], "glibc");
  EXPECT_TRUE(j["contexts"]["runtime"]["version"].is_string());

  ASSERT_TRUE(j["modules"].is_object());
  EXPECT_THAT(j["modules"]["nlohmann-json"].get<std::string>(),
              MatchesRegex("3\\.[0-9]+\\.[0-9]+"));
  EXPECT_TRUE(j["modules"].contains("glibc"));
  // Beside the event's own.
  EXPECT_EQ(j["modules"]["libcurl"], "7.88.1");
}

TEST(EventJsonTest, LeavesOutWhatIsNotSetButKeepsEmptyTags) {
  TestEvent event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.timestamp = "t";
  event.tags = {{"name", ""}, {"version", ""}};
  json j = json::parse(EventJson(event));
  EXPECT_FALSE(j.contains("server_name"));
  EXPECT_FALSE(j.contains("release"));
  EXPECT_FALSE(j.contains("environment"));
  EXPECT_EQ(j["user"], json::object());
  EXPECT_EQ(j["tags"], json({{"name", ""}, {"version", ""}}));
  EXPECT_EQ(j["message"], "");
}

TEST(EventJsonTest, EveryTextIsMadeValidUtf8) {
  TestEvent event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.timestamp = "t";
  event.user_id = "id\xff";
  event.user_email = "e\xc0";
  event.tags = {{"k\xfe", "v\xe2\x82"}};
  event.server_name = "h\x80";
  event.release = "r\xed\xa0\x80";
  event.modules = {{"lib\xff", "1\xc0"}};
  event.message =
      "m\xe2\x82"
      "A";
  json j = json::parse(EventJson(event));
  EXPECT_EQ(j["user"]["id"], "id" + kFffd);
  EXPECT_EQ(j["user"]["email"], "e" + kFffd);
  EXPECT_EQ(j["tags"]["k" + kFffd], "v" + Repeat(kFffd, 2));
  EXPECT_EQ(j["server_name"], "h" + kFffd);
  EXPECT_EQ(j["release"], "r" + Repeat(kFffd, 3));
  EXPECT_EQ(j["modules"]["lib" + kFffd], "1" + kFffd);
  EXPECT_EQ(j["message"], "m" + Repeat(kFffd, 2) + "A");
}

// --- The streamed body, against the whole-body encoding (EventJson, today's encoder).

// Reads the whole body, `step` bytes at a time.
std::string Drain(EventBody& body, size_t step) {
  std::string out;
  std::string buf(step, '\0');
  while (size_t n = body.Read(buf.data(), step)) out.append(buf.data(), n);
  return out;
}

// Streams the pieces as one message and checks the body, read `step` bytes at a time, and
// its announced size against the whole-body encoding of their concatenation.
void ExpectSameBody(const std::vector<std::string>& pieces, size_t step) {
  TestEvent event = FullEvent();
  event.message.clear();
  Message message;
  for (const auto& p : pieces) {
    message.AppendLent(p);
    event.message += p;
  }
  std::string want = EventJson(event);
  ASSERT_FALSE(want.empty());
  EventBody body(event, std::move(message));
  EXPECT_EQ(body.Size(), want.size());
  std::string got = Drain(body, step);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
}

TEST(EventBodyTest, GivesTheBytesOfTheWholeEncoding) {
  std::string several_mb;
  const std::string pattern =
      "line \"quoted\" \\ \t%s\n\0\x01\x1b[31m\xe2\x82"
      "A\xf0\x9f\x98\x80\xff "s;
  while (several_mb.size() < (5 << 20)) several_mb += pattern;
  // Cut into capture-sized chunks at odd places, so sequences straddle the cuts.
  std::vector<std::string> big;
  for (size_t at = 0; at < several_mb.size(); at += (2 << 20) + 3) {
    big.push_back(several_mb.substr(at, (2 << 20) + 3));
  }
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"plain text",
       {"Command [\"x\"] returned non-zero code 1, \n\t\tStdout: ", "line one\nline two\n",
        ",\n\t\tStderr: ", "warning: 100% done\n", "\n"}},
      {"invalid bytes", {"\xff\xfe", "a\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}},
      {"control characters", {std::string(300, '\x1b'), std::string(10, '\0'), "\x01\x1f\x7f"}},
      {"every byte value", {all_bytes, all_bytes}},
      {"a sequence cut at a chunk boundary", {"ab\xe2", "\x82\xac", "cd"}},
      {"a sequence cut into single bytes", {"\xf0", "\x9f", "\x98", "\x80"}},
      {"a cut sequence that turns out invalid", {"x\xe2\x82", "A"}},
      {"a cut sequence with an empty piece between", {"\xe2", "", "\x82\xac"}},
      {"a sequence cut by the end of the message", {"ok\xf0\x9f", "\x98"}},
      {"a lead byte before a fixed text", {"out\xe2", ",\n\t\tStderr: ", "\x82\xac"}},
      {"empty output", {"Command [\"x\"] returned non-zero code 1, \n\t\tStdout: ", "", "\n"}},
      {"no pieces at all", {}},
      {"several MB", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> steps = {1, 2, 5, 6, 7, 4096, 65536};
    if (std::string(c.name) == "several MB") steps = {7, 65536};
    for (size_t step : steps) {
      SCOPED_TRACE(step);
      ExpectSameBody(c.pieces, step);
    }
  }
}

TEST(EventBodyTest, EveryCutOfShortSequencesGivesTheSameBytes) {
  const std::vector<std::string> texts = {
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xe2\x82"
      "A",
      "\xf0\x9f\x98",
      "a\xc3",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "x\xe2\x82\xac\x82y",
      "\xe2\xe2\x82\xac",
      "\xf0\xf0\x9f\x98\x80\x80",
      "\"\\\n\x01\xc3\xa9",
      // Lead bytes that announce a length but never start a valid sequence.
      "\xc1\xbf",
      "\xf5\x80\x80\x80",
      "\xf7\xbf\xbf\xc0",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    for (size_t i = 0; i <= text.size(); ++i) {
      for (size_t j = i; j <= text.size(); ++j) {
        ExpectSameBody({text.substr(0, i), text.substr(i, j - i), text.substr(j)}, 3);
      }
    }
  }
}

TEST(EventBodyTest, RandomBytesInRandomPiecesGiveTheSameBytes) {
  // Bytes that matter to the encoding, more often than chance would pick them.
  const std::string alphabet =
      "a \"\\\n\x01\x1b\x7f\x80\x82\x9f\xa0\xac\xbf\xc0\xc2\xdf\xe0\xe2"
      "\xed\xef\xf0\xf4\xf5\xff";
  std::mt19937 rng(12345);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> pieces(1 + rng() % 6);
    for (auto& piece : pieces) {
      size_t n = rng() % 12;
      for (size_t k = 0; k < n; ++k) piece.push_back(alphabet[rng() % alphabet.size()]);
    }
    ExpectSameBody(pieces, 1 + rng() % 9);
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

TEST(EventBodyTest, OwnedAndLentPiecesAreReleasedOnceEach) {
  std::vector<int> releases(3, 0);
  Message message("owned ");
  std::string lent = "lent";
  for (int i = 0; i < 3; ++i) message.AppendLent(lent, [&releases, i] { ++releases[i]; });
  EXPECT_EQ(testing_support::MessageText(message), "owned lentlentlent");
  Message moved = std::move(message);
  EXPECT_EQ(releases, std::vector<int>({0, 0, 0}));
  moved.Release(2);  // the second lent piece: the owned one comes first
  moved.Release(2);
  EXPECT_EQ(releases, std::vector<int>({0, 1, 0}));
  EXPECT_EQ(moved.piece(3), "lent");
  EXPECT_EQ(moved.piece(2), "");
  EXPECT_EQ(testing_support::MessageText(moved), "owned lentlent");
  {
    TestEvent event = FullEvent();
    EventBody body(event, std::move(moved));
  }
  EXPECT_EQ(releases, std::vector<int>({1, 1, 1}));
}

TEST(EventIdTest, IsARandomVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewEventId();
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LocalTimestampTest, Rfc3339InTheLocalZone) {
  using namespace std::chrono;
  auto when = system_clock::time_point(seconds(1700000000) + microseconds(123456));
  struct Case {
    const char* zone;
    const char* text;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20.123456+00:00"},
      {"<+0530>-5:30", "2023-11-15T03:43:20.123456+05:30"},
      {"<-03>3", "2023-11-14T19:13:20.123456-03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneGuard zone(c.zone);
    EXPECT_EQ(LocalTimestamp(when), c.text);
  }
  ZoneGuard zone("UTC0");
  EXPECT_EQ(LocalTimestamp(system_clock::time_point(seconds(1700000000))),
            "2023-11-14T22:13:20.000000+00:00");
}

TEST(HostNameTest, ReadOnceByInit) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  ReadHostName();
  EXPECT_EQ(HostName(), std::string(name));
}

// Validates events against the collection service's own schema with Debian's
// python3-jsonschema, adjusted as the service itself reads events: "message" is the accepted
// legacy alias of "logentry", and event IDs are 32 hex digits without dashes.
constexpr const char* kValidator = R"PY(
import json, re, sys
from jsonschema import Draft7Validator, FormatChecker

schema = json.load(open(sys.argv[1]))
schema["anyOf"][0]["properties"]["message"] = {"type": ["string", "null"]}
formats = FormatChecker()
formats.checks("uuid")(lambda v: not isinstance(v, str) or re.fullmatch("[0-9a-f]{32}", v) is not None)
for name in ("uint64", "int64", "double"):
    formats.checks(name)(lambda v: True)

failed = False
def check(instance, sub_schema, where):
    global failed
    for error in Draft7Validator(sub_schema, format_checker=formats).iter_errors(instance):
        failed = True
        print(where, list(error.absolute_path), error.message[:300])

event = json.load(open(sys.argv[2]))
check(event, schema, "event")
# The contexts schema falls back to any object; hold ours to their specific definitions.
for key, definition in (("device", "DeviceContext"), ("os", "OsContext"), ("runtime", "RuntimeContext")):
    if key not in event.get("contexts", {}):
        failed = True
        print("contexts lacks", key)
        continue
    check(event["contexts"][key],
          {"definitions": schema["definitions"], "$ref": "#/definitions/" + definition},
          "contexts." + key)
sys.exit(1 if failed else 0)
)PY";

TEST(EventSchemaTest, EventsValidateAgainstTheServiceSchema) {
  std::filesystem::path schema = SENTRY_EVENT_SCHEMA;
  ASSERT_TRUE(std::filesystem::exists(schema)) << schema;
  char dir_template[] = "/tmp/sentry_schema_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path dir = dir_template;
  std::ofstream(dir / "validate.py") << kValidator;

  TestEvent minimal;
  minimal.event_id = NewEventId();
  minimal.timestamp = LocalTimestamp(std::chrono::system_clock::now());
  minimal.tags = {{"name", ""}, {"version", ""}};
  TestEvent full = FullEvent();
  full.event_id = NewEventId();
  full.user_email = "a@example.com";
  full.user_ip_address = "192.0.2.1";
  full.user_username = "u";
  for (const auto& [label, event] : {std::pair{"minimal", minimal}, std::pair{"full", full}}) {
    SCOPED_TRACE(label);
    std::filesystem::path file = dir / (std::string(label) + ".json");
    std::ofstream(file, std::ios::binary) << EventJson(event);
    std::string command = "/usr/bin/python3 " + (dir / "validate.py").string() + " " +
                          schema.string() + " " + file.string() + " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    EXPECT_EQ(pclose(out), 0) << text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sentry
