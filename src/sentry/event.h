// The message event as captured, and what encodes it but its message.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sentry {

// How this client names itself in events and in the sentry_client pair.
extern const char* const kClientName;
extern const char* const kClientVersion;
// kClientName + "/" + kClientVersion.
std::string ClientId();

// One message event as captured, but its message, which the body (EventBody) takes apart, in
// pieces; the standard additions (platform, sdk, contexts, and the
// modules the program was built with) are added when it is encoded.
struct Event {
  std::string event_id;
  std::string timestamp;
  std::string level = "info";
  std::string user_id, user_email, user_ip_address, user_username;  // empty: left out
  std::map<std::string, std::string> tags;
  std::optional<std::string> server_name;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  // Further modules by name and version, beside those every event names (the transport's
  // library, for one).
  std::map<std::string, std::string> modules;
};

// The event without its message, as a JSON object without its closing brace, and what comes
// between it and the message's string literal: what the body (EventBody, event_body.h) writes
// before the message.
std::string EventHead(const Event& event);
inline constexpr std::string_view kMessageKey = ",\"message\":";

// A new random version-4 UUID as 32 lowercase hexadecimal digits.
std::string NewEventId();

// RFC 3339 date and time in the local zone, with microseconds and the zone's offset,
// e.g. "2024-03-05T14:07:09.123456+01:00".
std::string LocalTimestamp(std::chrono::system_clock::time_point when);

// The host name read by Init(), if it could be read.
std::optional<std::string> HostName();
void ReadHostName();

}  // namespace sentry
