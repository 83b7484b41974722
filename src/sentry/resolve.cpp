// Name lookups done for libcurl, so that it starts no resolver thread of its own: that
// thread's stack follows RLIMIT_STACK, which the parent may have made as small as 16 KiB.
#include "sentry/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace sentry {

namespace {

bool IsIpv4(const std::string& host) {
  in_addr a;
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Takes apart "scheme://[userinfo@]host:port", the one form ProxyFor gives.
std::optional<Endpoint> ProxyEndpoint(std::string_view proxy, std::string_view* scheme) {
  size_t sep = proxy.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  *scheme = proxy.substr(0, sep);
  std::string_view hostport = proxy.substr(sep + 3);
  size_t at = hostport.rfind('@');
  if (at != std::string_view::npos) hostport.remove_prefix(at + 1);
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Endpoint e{std::string(hostport.substr(0, colon)), 0};
  std::string_view port = hostport.substr(colon + 1);
  if (std::from_chars(port.data(), port.data() + port.size(), e.port).ec != std::errc()) {
    return std::nullopt;
  }
  return e;
}

// The host's addresses, numeric, in the order getaddrinfo gives them, looked up with the
// hints libcurl's own lookup gives; none when it has none.
std::vector<std::string> Addresses(const std::string& host) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN];
    const void* bytes = nullptr;
    if (ai->ai_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (bytes == nullptr || ::inet_ntop(ai->ai_family, bytes, text, sizeof text) == nullptr) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

std::vector<Endpoint> LookedUpByLibcurl(const std::string& host, int port,
                                        const std::string& proxy) {
  std::vector<Endpoint> all;
  if (proxy.empty()) {
    all.push_back({host, port});
  } else {
    std::string_view scheme;
    if (auto p = ProxyEndpoint(proxy, &scheme)) {
      all.push_back(std::move(*p));
      if (scheme == "socks4" || scheme == "socks5") all.push_back({host, port});
    }
  }
  // A name with a trailing dot is looked up by some libraries with it and by others without.
  for (size_t i = 0, n = all.size(); i < n; ++i) {
    const std::string& h = all[i].host;
    if (h.size() > 1 && h.back() == '.') all.push_back({h.substr(0, h.size() - 1), all[i].port});
  }
  std::erase_if(all, [](const Endpoint& e) { return e.host.empty() || e.host[0] == '['; });
  return all;
}

std::string ResolveEntry(const Endpoint& endpoint, const std::vector<std::string>& addresses,
                         bool address_list) {
  std::string entry = endpoint.host + ":" + std::to_string(endpoint.port) + ":";
  for (size_t i = 0; i < addresses.size() && (address_list || i == 0); ++i) {
    const std::string& a = addresses[i];
    if (i > 0) entry += ',';
    entry += address_list && a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

std::optional<std::vector<std::string>> LookUp(const std::vector<Endpoint>& endpoints,
                                               bool address_list) {
  std::vector<std::string> entries;
  // By host: the spelling without a trailing dot takes the addresses of the one with it,
  // looked up once, as the absolute name the user wrote.
  std::vector<std::pair<std::string, std::vector<std::string>>> known;
  for (const Endpoint& e : endpoints) {
    auto same = std::find_if(known.begin(), known.end(), [&](const auto& k) {
      return k.first == e.host || k.first == e.host + ".";
    });
    if (same == known.end()) {
      known.emplace_back(e.host, IsIpv4(e.host) ? std::vector{e.host} : Addresses(e.host));
      same = known.end() - 1;
    }
    if (same->second.empty()) return std::nullopt;
    entries.push_back(ResolveEntry(e, same->second, address_list));
  }
  return entries;
}

}  // namespace sentry
