#pragma once

#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sentry {

// Looks up an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Where a request goes: scheme (lower case), host (an IPv6 literal with its brackets), port.
struct Target {
  std::string scheme;
  std::string host;
  int port = 0;
};

// Splits an http(s) URL into its target; nothing when it is not one.
std::optional<Target> ParseTarget(std::string_view url);

// The proxy for a request to target, by the conventional variables: HTTPS_PROXY for https
// targets and HTTP_PROXY for http ones, then NO_PROXY; each in upper case first, then lower
// case; an empty value counts as unset. All of this is judged on the target's CanonicalHost
// (sentry/dsn.h), the host libcurl connects to. Targets on this host (loopback addresses,
// "localhost" and its subdomains, 0.0.0.0 and [::]) never use a proxy.
// Returns the proxy as "scheme://[userinfo@]host:port" with the port always written, "" for
// a direct connection, or nothing when the proxy setting cannot be used (then nothing should
// be sent rather than sent around the proxy).
std::optional<std::string> ProxyFor(const Target& target, const EnvLookup& env);

// Whether a NO_PROXY list exempts host:port, judged on CanonicalHost(host) (never, when it has
// none). Entries, separated by commas, blanks around them ignored, letters in any case: "*";
// a domain, which matches itself and its subdomains; ".domain" or "*.domain", which match
// subdomains only; an IPv4 or IPv6 address (IPv4 in its dotted form) or CIDR range; any of
// these but a range with ":port" (an IPv6 address then in brackets) to match that port only.
// A host that is an address is matched by address and range entries alone (and "*"): it has
// no subdomains.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

// The version of libcurl once a send has loaded it, else "".
std::string LoadedCurlVersion();

// Keeps SIGPIPE from ending the process while the calling thread writes to a peer that may
// have gone: blocks it for the guard's lifetime, then discards a SIGPIPE raised meanwhile
// and restores the previous mask.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t old_mask_;
  bool blocked_ = false;
  bool was_pending_ = false;
};

}  // namespace sentry
