#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sentry {

// The protocol version this client speaks.
inline constexpr int kProtocolVersion = 7;

// A parsed DSN: where events go and the keys that authorise them.
struct Dsn {
  std::string scheme;      // "http" or "https", lower case
  std::string public_key;  // percent-decoded
  std::optional<std::string> secret_key;
  std::string host;         // as written; an IPv6 literal keeps its brackets
  int port = 0;             // explicit, or the scheme's default
  std::string path_prefix;  // "" or "/a/b": the path segments before the project ID
  std::int64_t project_id = 0;

  // Parses a DSN. Returns nothing and sets *error (when given) to the reason when the text is
  // not an http(s) DSN with a public key, a host and a numeric project ID.
  static std::optional<Dsn> Parse(std::string_view text, std::string* error);

  // scheme://host[:port]<prefix>/api/<id>/store/, the port only when not the scheme's default.
  std::string StoreUrl() const;
};

// The X-Sentry-Auth header value for a request sent at unix_seconds by client
// ("name/version").
std::string AuthHeader(const Dsn& dsn, std::int64_t unix_seconds, std::string_view client);

}  // namespace sentry
