// Encodes events whose texts come from the input and parses the result back with
// nlohmann-json, which rejects anything but well-formed JSON in valid UTF-8. Every field must
// come back as it went in, with each byte that is not part of a valid UTF-8 sequence
// replaced by one U+FFFD, as an independent decoder written here says. ValidUtf8 and the
// whole-text encoder the tests measure the streamed one by (support/json_literal.h) are
// checked against the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sentry/event.h"
#include "sentry/json_string.h"
#include "support/event_json.h"
#include "utf8_reference.h"

namespace {

using json = nlohmann::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

using fuzz_reference::ReplaceInvalidUtf8;

std::string Text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

std::optional<std::string> MaybeText(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return Text(in);
}

void CheckUserField(const json& user, const char* name, const std::string& raw) {
  if (raw.empty()) {
    Check(!user.contains(name));
  } else {
    Check(user.at(name) == ReplaceInvalidUtf8(raw));
  }
}

void CheckOptional(const json& j, const char* name, const std::optional<std::string>& raw) {
  if (!raw) {
    Check(!j.contains(name));
  } else {
    Check(j.at(name) == ReplaceInvalidUtf8(*raw));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  testing_support::TestEvent event;
  event.event_id = Text(in);
  event.timestamp = Text(in);
  event.level = Text(in);
  event.user_id = Text(in);
  event.user_email = Text(in);
  event.user_ip_address = Text(in);
  event.user_username = Text(in);
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) event.tags[Text(in)] = Text(in);
  event.server_name = MaybeText(in);
  event.release = MaybeText(in);
  event.environment = MaybeText(in);
  event.message = in.ConsumeRemainingBytesAsString();

  // The whole-text encoder on its own.
  const std::string& m = event.message;
  Check(sentry::ValidUtf8(m) == ReplaceInvalidUtf8(m));
  std::string literal(testing_support::JsonStringSize(m), '\0');
  char* end = testing_support::WriteJsonString(m, literal.data());
  Check(end == literal.data() + literal.size());
  Check(json::parse(literal) == ReplaceInvalidUtf8(m));

  std::string body = testing_support::EventJson(event);
  Check(!body.empty());
  json j = json::parse(body);  // throws, and so fails, on anything but valid JSON and UTF-8
  Check(j.is_object());
  Check(j.at("message") == ReplaceInvalidUtf8(m));
  Check(j.at("event_id") == ReplaceInvalidUtf8(event.event_id));
  Check(j.at("timestamp") == ReplaceInvalidUtf8(event.timestamp));
  Check(j.at("level") == ReplaceInvalidUtf8(event.level));
  const json& user = j.at("user");
  CheckUserField(user, "id", event.user_id);
  CheckUserField(user, "email", event.user_email);
  CheckUserField(user, "ip_address", event.user_ip_address);
  CheckUserField(user, "username", event.user_username);
  // Two keys that differ only in invalid bytes become one; the later (in key order) wins.
  std::map<std::string, std::string> tags;
  for (const auto& [key, value] : event.tags)
    tags[ReplaceInvalidUtf8(key)] = ReplaceInvalidUtf8(value);
  Check(j.at("tags") == json(tags));
  CheckOptional(j, "server_name", event.server_name);
  CheckOptional(j, "release", event.release);
  CheckOptional(j, "environment", event.environment);
  return 0;
}
