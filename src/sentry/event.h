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

// One message event as captured; the standard additions (platform, sdk, contexts, and the
// modules the program was built with) are added when it is encoded.
struct Event {
  std::string event_id;
  std::string timestamp;
  std::string level = "info";
  std::string message;
  std::string user_id, user_email, user_ip_address, user_username;  // empty: left out
  std::map<std::string, std::string> tags;
  std::optional<std::string> server_name;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  // Further modules by name and version, beside those every event names (the transport's
  // library, for one).
  std::map<std::string, std::string> modules;
};

// Encodes the event as a JSON object, whole. Every byte of any text that is not part of valid
// UTF-8 becomes U+FFFD. Returns "" only when memory runs out. For tests and fuzz targets: the
// reference that the streamed body (EventBody, event_body.h), which reports are sent as, is
// checked against; it gives the same bytes without ever holding them whole.
std::string EventJson(const Event& event);

// The event without its message, as a JSON object without its closing brace, and what comes
// between it and the message's string literal: the part of the body that both EventJson and
// EventBody write first.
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
