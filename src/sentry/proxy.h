// The proxy rules: which proxy, if any, a request takes, by the conventional variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sentry {

// Looks up an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The proxy for a request to scheme://host:port (scheme "http" or "https", lower case), by
// the conventional variables: HTTPS_PROXY for https targets and HTTP_PROXY for http ones,
// then NO_PROXY; each in upper case first, then lower case; an empty value counts as unset.
// Precondition: host is canonical, as CanonicalHost (sentry/dsn.h) gives it and as the
// request carries it: the host libcurl connects to, judged here as it is. Targets on this
// host (loopback addresses, "localhost" and its subdomains, 0.0.0.0 and [::]) never use a
// proxy. Returns the proxy as "scheme://[userinfo@]host:port" with the port always written,
// "" for a direct connection, or nothing when the proxy setting cannot be used (then nothing
// should be sent rather than sent around the proxy).
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host, int port,
                                    const EnvLookup& env);

// Whether a NO_PROXY list exempts host:port; host is canonical, as for ProxyFor. Entries, separated
// by commas, blanks around them ignored, letters in any case: "*"; a domain, which matches itself
// and its subdomains; ".domain" or "*.domain", which match subdomains only; an IPv4 or IPv6 address
// (IPv4 in its dotted form) or CIDR range; any of these but a range with ":port" (an IPv6 address
// then in brackets) to match that port only. A host that is an address is matched by address and
// range entries alone (and "*"): it has no subdomains.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

}  // namespace sentry
