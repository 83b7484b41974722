// Compares NoProxyMatches with a plain reference written from the rules its header documents:
// entries separated by commas, blanks (space, tab) around them ignored, letters in any case;
// "*"; a name matching itself and its subdomains; ".name" or "*.name" matching subdomains
// only; an IPv4 (dotted) or IPv6 address; a CIDR range; any of these but a range with ":port"
// (an IPv6 address then in brackets) for that port only; a final dot on a name ignored; an
// address host matched only by addresses, ranges and "*". The host is given as a request
// carries it, canonical (CanonicalHost); one that has no canonical form is never asked about.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentry/dsn.h"
#include "sentry/proxy.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Address {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<Address> AddressOf(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.find('\0') != std::string::npos) return std::nullopt;
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// A port or prefix length: one to five decimal digits, at most 65535.
std::optional<int> Number(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

bool SamePrefix(const Address& a, const Address& b, int bits) {
  if (a.family != b.family) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string WithoutFinalDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool ReferenceMatches(const std::string& list, const std::string& canonical_host, int port) {
  std::string host = WithoutFinalDots(canonical_host);
  auto host_address = AddressOf(host);

  std::vector<std::string> entries;
  std::string current;
  for (char c : list + ",") {
    if (c != ',') {
      current += c;
      continue;
    }
    size_t first = current.find_first_not_of(" \t");
    size_t last = current.find_last_not_of(" \t");
    if (first != std::string::npos)
      entries.push_back(Lower(current.substr(first, last - first + 1)));
    current.clear();
  }

  for (const std::string& entry : entries) {
    if (entry == "*") return true;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {  // a range
      auto base = AddressOf(entry.substr(0, slash));
      auto bits = Number(std::string_view(entry).substr(slash + 1));
      if (!base || !bits || !host_address) continue;
      if (*bits > (base->family == AF_INET ? 32 : 128)) continue;
      if (SamePrefix(*base, *host_address, *bits)) return true;
      continue;
    }
    std::string name = entry;
    std::optional<std::string> port_text;
    if (!name.empty() && name[0] == '[') {
      size_t close = name.find(']');
      if (close == std::string::npos) continue;
      std::string after = name.substr(close + 1);
      name = name.substr(0, close + 1);
      if (!after.empty()) {
        if (after[0] != ':') continue;
        port_text = after.substr(1);
      }
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
      size_t colon = name.find(':');
      port_text = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    if (port_text) {
      auto wanted = Number(*port_text);
      if (!wanted || *wanted != port) continue;
    }
    if (name == "*") return true;
    if (auto address = AddressOf(name)) {
      if (host_address &&
          SamePrefix(*address, *host_address, address->family == AF_INET ? 32 : 128)) {
        return true;
      }
      continue;
    }
    if (host_address) continue;  // an address has no subdomains
    std::string domain = WithoutFinalDots(name);
    bool subdomains_only = false;
    if (domain.rfind("*.", 0) == 0) domain = domain.substr(1);
    if (!domain.empty() && domain[0] == '.') {
      subdomains_only = true;
      domain = domain.substr(1);
    }
    if (domain.empty()) continue;
    if (!subdomains_only && host == domain) return true;
    if (host.size() > domain.size() + 1 &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  // Ports from a small set most of the time, so that entries with ports do match.
  static const int kPorts[] = {80, 443, 8080, 1};
  int port = in.ConsumeBool() ? kPorts[in.ConsumeIntegralInRange(0, 3)]
                              : in.ConsumeIntegralInRange(0, 65535);
  auto host = sentry::CanonicalHost(in.ConsumeRandomLengthString(64));
  std::string list = in.ConsumeRemainingBytesAsString();
  if (!host) return 0;
  Check(sentry::NoProxyMatches(list, *host, port) == ReferenceMatches(list, *host, port));
  return 0;
}
