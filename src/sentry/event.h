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

// One message event as captured; the standard additions (platform, sdk, contexts, modules)
// are added when it is encoded.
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
};

// Encodes the event as a JSON object. The message, which may be very large, is escaped
// straight into the result: the encoding holds no other copy of it. Every byte of any text
// that is not part of valid UTF-8 becomes U+FFFD. Returns "" only when memory runs out.
std::string EventJson(const Event& event);

// A new random version-4 UUID as 32 lowercase hexadecimal digits.
std::string NewEventId();

// RFC 3339 date and time in the local zone, with microseconds and the zone's offset,
// e.g. "2024-03-05T14:07:09.123456+01:00".
std::string LocalTimestamp(std::chrono::system_clock::time_point when);

// The host name read by Init(), if it could be read.
std::optional<std::string> HostName();
void ReadHostName();

// --- Text encoding, exposed for tests.

// s with every byte that is not part of a valid UTF-8 sequence (overlong forms, surrogates
// and code points above U+10FFFF included) replaced by U+FFFD, one per byte.
std::string ValidUtf8(std::string_view s);

// The size of s as a JSON string literal (quotes included) after the replacement above.
size_t JsonStringSize(std::string_view s);
// Writes that literal to out, which must have room for JsonStringSize(s) bytes; returns the
// end of what was written.
char* WriteJsonString(std::string_view s, char* out);

}  // namespace sentry
