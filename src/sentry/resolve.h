// The names an exchange needs, looked up on the exchange's own thread before libcurl needs
// them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sentry {

// A host and port libcurl connects to or looks up.
struct Endpoint {
  std::string host;
  int port = 0;
};

// What libcurl looks up to reach host:port (canonical, as a Request carries it) directly, or
// through proxy as ProxyFor gives it: the proxy, and behind a SOCKS proxy that leaves names
// to its client (socks4, socks5) the target too. An IPv6 address is left out: an entry
// cannot name it, and libcurl looks none up. An IPv4 address stays, for the libraries that
// start their resolver even for one.
std::vector<Endpoint> LookedUpByLibcurl(const std::string& host, int port,
                                        const std::string& proxy);

// The CURLOPT_RESOLVE entry that gives endpoint these addresses (numeric, in the order to
// try). A library before 7.59 takes one address, written bare; later ones take a list, IPv6
// ones in brackets.
std::string ResolveEntry(const Endpoint& endpoint, const std::vector<std::string>& addresses,
                         bool address_list);

// The entries for endpoints, each looked up now as libcurl would look it up; nothing when one
// has no address, since libcurl would find none either.
std::optional<std::vector<std::string>> LookUp(const std::vector<Endpoint>& endpoints,
                                               bool address_list);

}  // namespace sentry
