// Encodes events whose texts come from the input and parses the result back with
// nlohmann-json, which rejects anything but well-formed JSON in valid UTF-8. Every field must
// come back as it went in, with each byte that is not part of a valid UTF-8 sequence
// replaced by one U+FFFD, as an independent decoder written here says. The message's own
// encoder (JsonStringSize, WriteJsonString, ValidUtf8) is checked against the same.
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

namespace {

using json = nlohmann::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The length of the valid UTF-8 sequence at s[i], or 0 when none begins there: shortest
// form only, no UTF-16 surrogates, nothing above U+10FFFF (RFC 3629, table 3-7 of Unicode).
size_t SequenceAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned lead = byte(i);
  if (lead < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead == 0xE0) {
    len = 3, lo = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    len = 3;
  } else if (lead == 0xED) {
    len = 3, hi = 0x9F;
  } else if (lead >= 0xEE && lead <= 0xEF) {
    len = 3;
  } else if (lead == 0xF0) {
    len = 4, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    len = 4;
  } else if (lead == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80, hi = 0xBF;
  }
  return len;
}

std::string Replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

std::optional<std::string> MaybeText(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return Text(in);
}

void CheckUserField(const json& user, const char* name, const std::string& raw) {
  if (raw.empty()) {
    Check(!user.contains(name));
  } else {
    Check(user.at(name) == Replaced(raw));
  }
}

void CheckOptional(const json& j, const char* name, const std::optional<std::string>& raw) {
  if (!raw) {
    Check(!j.contains(name));
  } else {
    Check(j.at(name) == Replaced(*raw));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  sentry::Event event;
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

  // The message's encoder on its own.
  const std::string& m = event.message;
  Check(sentry::ValidUtf8(m) == Replaced(m));
  std::string literal(sentry::JsonStringSize(m), '\0');
  char* end = sentry::WriteJsonString(m, literal.data());
  Check(end == literal.data() + literal.size());
  Check(json::parse(literal) == Replaced(m));

  std::string body = sentry::EventJson(event);
  Check(!body.empty());
  json j = json::parse(body);  // throws, and so fails, on anything but valid JSON and UTF-8
  Check(j.is_object());
  Check(j.at("message") == Replaced(m));
  Check(j.at("event_id") == Replaced(event.event_id));
  Check(j.at("timestamp") == Replaced(event.timestamp));
  Check(j.at("level") == Replaced(event.level));
  const json& user = j.at("user");
  CheckUserField(user, "id", event.user_id);
  CheckUserField(user, "email", event.user_email);
  CheckUserField(user, "ip_address", event.user_ip_address);
  CheckUserField(user, "username", event.user_username);
  // Two keys that differ only in invalid bytes become one; the later (in key order) wins.
  std::map<std::string, std::string> tags;
  for (const auto& [key, value] : event.tags) tags[Replaced(key)] = Replaced(value);
  Check(j.at("tags") == json(tags));
  CheckOptional(j, "server_name", event.server_name);
  CheckOptional(j, "release", event.release);
  CheckOptional(j, "environment", event.environment);
  return 0;
}
