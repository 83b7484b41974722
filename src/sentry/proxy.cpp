// The proxy rules, by the conventional variables rather than libcurl's own reading of them,
// which differs: libcurl ignores upper-case HTTP_PROXY, honours ALL_PROXY, proxies localhost
// and reads NO_PROXY by rules of its own.
#include "sentry/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "sentry/ascii.h"

namespace sentry {

namespace {

// A port in a proxy setting or a NO_PROXY entry: one to five decimal digits, at most 65535.
std::optional<int> ParsePort(std::string_view s) {
  if (s.size() > 5) return std::nullopt;
  return ascii::ParseDecimal(s, 65535);
}

// Splits a proxy's or a NO_PROXY entry's "host", "host:port", "[v6]" or "[v6]:port". Unlike
// a URL's host, a bare IPv6 address (two colons or more, no brackets) may stand there, and is
// all host. Returns false when the form is broken.
bool SplitHostPort(std::string_view s, std::string_view* host,
                   std::optional<std::string_view>* port) {
  *port = std::nullopt;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    *host = s.substr(0, close + 1);
    std::string_view after = s.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    *port = after.substr(1);
    return true;
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
    return true;
  }
  *host = s;
  return true;
}

struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Ip> ParseIp(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  std::string text(s);
  Ip ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatches(const Ip& a, const Ip& b, int bits) {
  if (a.family != b.family) return false;
  int full = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

std::string_view TrimDot(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether a canonical host is this host: a loopback address or name, or the unspecified
// address, which a connection takes to this host as well.
bool IsLoopback(std::string_view host) {
  std::string name = ascii::Lower(TrimDot(host));
  if (name == "localhost" || EndsWith(name, ".localhost")) return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) {
    static const unsigned char kV4Any[4] = {0, 0, 0, 0};
    return ip->bytes[0] == 127 || std::memcmp(ip->bytes, kV4Any, 4) == 0;
  }
  static const unsigned char kV6Any[16] = {};
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes, kV6Loopback, 16) == 0 || std::memcmp(ip->bytes, kV6Any, 16) == 0;
}

const char* FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = env(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

// "host:port", "http://host", "socks5h://user:pw@[::1]:1080/" and the like, rewritten with
// its scheme and an explicit port; nothing when it cannot be used.
std::optional<std::string> NormalizeProxy(std::string_view value) {
  value = TrimBlanks(value);
  std::string scheme = "http";
  size_t sep = value.find("://");
  if (sep != std::string_view::npos) {
    scheme = ascii::Lower(value.substr(0, sep));
    value.remove_prefix(sep + 3);
  }
  int default_port;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
             scheme == "socks5h") {
    default_port = 1080;
  } else {
    return std::nullopt;
  }
  std::string_view authority = value.substr(0, value.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!SplitHostPort(hostport, &host, &port_text) || host.empty()) return std::nullopt;
  if (host.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  if (host.find(':') != std::string_view::npos && host[0] != '[') {
    // A bare IPv6 address, which cannot carry a port: libcurl wants it in brackets.
    if (!ParseIp(host)) return std::nullopt;
    return scheme + "://" + std::string(userinfo) + "[" + std::string(host) +
           "]:" + std::to_string(default_port);
  }
  int port = default_port;
  if (port_text && !port_text->empty()) {
    auto parsed = ParsePort(*port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return scheme + "://" + std::string(userinfo) + std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host, int port,
                                    const EnvLookup& env) {
  if (IsLoopback(host)) return "";
  const char* proxy = scheme == "https" ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                                        : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) return "";
  if (const char* no_proxy = FirstSet(env, "NO_PROXY", "no_proxy")) {
    if (NoProxyMatches(no_proxy, host, port)) return "";
  }
  return NormalizeProxy(proxy);
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  std::string name = ascii::Lower(TrimDot(host));
  // An address has no subdomains: only address and range entries (and "*") apply to it.
  auto host_ip = ParseIp(name);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string_view raw = TrimBlanks(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? "" : no_proxy.substr(comma + 1);
    if (raw.empty()) continue;
    if (raw == "*") return true;
    std::string entry = ascii::Lower(raw);

    std::string_view entry_host;
    std::optional<std::string_view> entry_port;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      // A CIDR range, never with a port.
      auto base = ParseIp(std::string_view(entry).substr(0, slash));
      auto bits = ParsePort(std::string_view(entry).substr(slash + 1));
      if (base && bits && *bits <= base->bits() && host_ip &&
          PrefixMatches(*base, *host_ip, *bits)) {
        return true;
      }
      continue;
    }
    if (!SplitHostPort(entry, &entry_host, &entry_port)) continue;
    if (entry_port) {
      auto wanted = ParsePort(*entry_port);
      if (!wanted || *wanted != port) continue;
    }
    if (entry_host == "*") return true;  // "*:port"
    if (auto ip = ParseIp(entry_host)) {
      if (host_ip && PrefixMatches(*ip, *host_ip, ip->bits())) return true;
      continue;
    }
    if (host_ip) continue;
    std::string_view domain = TrimDot(entry_host);
    if (domain.substr(0, 2) == "*.") domain.remove_prefix(1);
    if (domain.empty()) continue;
    if (domain[0] == '.') {
      if (name.size() > domain.size() && EndsWith(name, domain)) return true;
    } else if (name == domain || (name.size() > domain.size() && EndsWith(name, domain) &&
                                  name[name.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace sentry
