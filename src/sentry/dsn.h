// The DSN: parsing it into where events go and the keys that authorise them.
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
  std::string host;         // CanonicalHost of what was written
  int port = 0;             // explicit, or the scheme's default
  std::string path_prefix;  // "" or "/a/b": the path segments before the project ID
  std::int64_t project_id = 0;

  // Parses a DSN. Returns nothing and sets *error (when given) to the reason when the text is
  // not an http(s) DSN with a public key, a host that CanonicalHost accepts and a numeric
  // project ID.
  static std::optional<Dsn> Parse(std::string_view text, std::string* error);

  // scheme://host[:port]<prefix>/api/<id>/store/, the port only when not the scheme's default.
  std::string StoreUrl() const;
};

// The host a URL's host part leads libcurl to, written so that libcurl takes it as it is:
// what the proxy rules must judge, since it is what is connected to. Escapes are decoded and
// letters lowered; a numeric IPv4 host in any form inet_aton accepts ("2130706433",
// "127.1", "0x7f.0.0.1", also with a final dot) becomes its dotted quad; an IPv6 literal is
// written in its shortest form, in brackets, and one that maps an IPv4 address
// ("[::ffff:127.0.0.1]") becomes that address. Nothing for a host that cannot be sent to: a
// name with any character but ASCII letters, digits, "-", "_" and "." (so also non-ASCII
// names: write them in their "xn--" form), with an empty label, or whose last label is a
// number while the whole is not an IPv4 address; an IPv6 literal with a zone ID.
std::optional<std::string> CanonicalHost(std::string_view host);

// The X-Sentry-Auth header value for a request sent at unix_seconds by client
// ("name/version").
std::string AuthHeader(const Dsn& dsn, std::int64_t unix_seconds, std::string_view client);

}  // namespace sentry
