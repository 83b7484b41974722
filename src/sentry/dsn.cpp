// Parses a DSN by the protocol's rules.
#include "sentry/dsn.h"

#include <arpa/inet.h>

#include <limits>

#include "sentry/ascii.h"

namespace sentry {

namespace {

using ascii::AllDigits;
using ascii::HexValue;
using ascii::IsDigit;
using ascii::IsHexDigit;
using ascii::ParseDecimal;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// RFC 3986 unreserved and sub-delims: what may stand unencoded in a user part, a host name
// and a path segment.
bool IsPlain(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Checks that s holds only `extra` and plain characters or well-formed %XX escapes; decodes
// the escapes when `decoded` is given.
bool CheckEscaped(std::string_view s, std::string_view extra, bool allow_non_ascii,
                  std::string* decoded) {
  if (decoded) decoded->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
      if (decoded)
        decoded->push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
      continue;
    }
    bool ok = IsPlain(c) || extra.find(c) != std::string_view::npos ||
              (allow_non_ascii && static_cast<unsigned char>(c) >= 0x80);
    if (!ok) return false;
    if (decoded) decoded->push_back(c);
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

// One part of a numeric IPv4 host as inet_aton and libcurl read it: "0x" and hexadecimal
// digits, "0" and octal digits, or decimal digits. Nothing when it is none of these or
// exceeds 32 bits.
std::optional<uint64_t> Ipv4Part(std::string_view p) {
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  if (p.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : p) {
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (base == 16 && IsHexDigit(c)) {
      digit = HexValue(c);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

// The dotted quad a numeric IPv4 host of one to four parts stands for ("2130706433",
// "127.1", "0x7f.0.0.1", "0177.0.0.1"); the last part fills the bytes left. Nothing when the
// text is not such a host.
std::optional<std::string> NumericIpv4(std::string_view host) {
  uint64_t parts[4];
  size_t n = 0;
  for (;;) {
    size_t dot = host.find('.');
    if (n == 4) return std::nullopt;
    auto part = Ipv4Part(host.substr(0, dot));
    if (!part) return std::nullopt;
    parts[n++] = *part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  uint64_t address = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    address |= parts[i] << (24 - 8 * i);
  }
  if (parts[n - 1] > (uint64_t{0xffffffff} >> (8 * (n - 1)))) return std::nullopt;
  address |= parts[n - 1];
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Whether a name's last label is a number (all digits, or "0x" and hexadecimal digits): such
// a host is an IPv4 address or nothing.
bool EndsInNumber(std::string_view name) {
  std::string_view last = name.substr(name.rfind('.') + 1);
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!IsHexDigit(c)) return false;
    }
    return true;
  }
  return AllDigits(last);
}

std::optional<Dsn> Fail(std::string* error, std::string reason) {
  if (error) *error = "invalid DSN: " + std::move(reason);
  return std::nullopt;
}

}  // namespace

std::optional<Dsn> Dsn::Parse(std::string_view text, std::string* error) {
  // The fragment is ignored, but nothing before it may hold a control character: a DSN read
  // from a file with its final line feed must not pass.
  text = text.substr(0, text.find('#'));
  if (HasControl(text)) return Fail(error, "control character");

  Dsn dsn;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) {
    return Fail(error, "missing scheme");
  }
  for (char c : text.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return Fail(error, "malformed scheme");
    }
    dsn.scheme.push_back(ascii::Lower(c));  // schemes ignore case
  }
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return Fail(error, "scheme must be http or https");
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Fail(error, "missing host");
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('?'));  // the query is ignored
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Fail(error, "missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);

  size_t key_end = userinfo.find(':');
  std::string key;
  if (!CheckEscaped(userinfo.substr(0, key_end), "", false, &key) || HasControl(key)) {
    return Fail(error, "malformed public key");
  }
  if (key.empty()) return Fail(error, "empty public key");
  dsn.public_key = std::move(key);
  if (key_end != std::string_view::npos) {
    std::string secret;
    if (!CheckEscaped(userinfo.substr(key_end + 1), "", false, &secret) || HasControl(secret)) {
      return Fail(error, "malformed secret key");
    }
    // "key:@host" has an empty password, which is no secret at all.
    if (!secret.empty()) dsn.secret_key = std::move(secret);
  }

  std::string_view port;
  bool has_port = false;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(error, "malformed IPv6 host");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(error, "malformed host");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    size_t port_colon = hostport.find(':');
    host = hostport.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port = hostport.substr(port_colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return Fail(error, "missing host");
  auto canonical = CanonicalHost(host);
  if (!canonical) return Fail(error, "malformed host");
  dsn.host = std::move(*canonical);

  int default_port = dsn.scheme == "https" ? 443 : 80;
  // "host:" with nothing after the colon names no port, as in any URL.
  if (!has_port || port.empty()) {
    dsn.port = default_port;
  } else {
    auto value = ParseDecimal<int>(port, 65535);
    if (!value) return Fail(error, "port is not a number");
    dsn.port = *value;
  }

  if (path.empty() || path == "/") return Fail(error, "missing project ID");
  size_t last = path.rfind('/');
  auto id =
      ParseDecimal<std::int64_t>(path.substr(last + 1), std::numeric_limits<std::int64_t>::max());
  if (!id) return Fail(error, "project ID is not a number");
  dsn.project_id = *id;
  std::string_view prefix = path.substr(0, last);
  if (!CheckEscaped(prefix, "/:@", false, nullptr)) return Fail(error, "malformed path");
  dsn.path_prefix = std::string(prefix);
  return dsn;
}

std::optional<std::string> CanonicalHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    std::string inner(host.substr(1, host.size() - 2));
    if (inner.find('\0') != std::string::npos) return std::nullopt;  // inet_pton would stop there
    in6_addr addr{};
    // No zone ID ("%25eth0"): inet_pton takes none.
    if (::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
      // The IPv4 address it is a way of reaching.
      if (::inet_ntop(AF_INET, addr.s6_addr + 12, text, sizeof text) == nullptr) {
        return std::nullopt;
      }
      return std::string(text);
    }
    if (::inet_ntop(AF_INET6, &addr, text, sizeof text) == nullptr) return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  // libcurl decodes escapes in the host, so the rules below apply to what they stand for.
  std::string name;
  if (!CheckEscaped(host, "", false, &name)) return std::nullopt;
  for (char& c : name) {
    c = ascii::Lower(c);
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  // Labels are not empty; a single final dot (a fully qualified name) is allowed.
  std::string_view labels(name);
  if (!labels.empty() && labels.back() == '.') labels.remove_suffix(1);
  if (labels.empty() || labels.front() == '.' || labels.back() == '.' ||
      labels.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  if (EndsInNumber(labels)) return NumericIpv4(labels);
  return name;
}

std::string Dsn::StoreUrl() const {
  std::string url = scheme + "://" + host;
  int default_port = scheme == "https" ? 443 : 80;
  if (port != default_port) url += ":" + std::to_string(port);
  url += path_prefix;
  url += "/api/" + std::to_string(project_id) + "/store/";
  return url;
}

std::string AuthHeader(const Dsn& dsn, std::int64_t unix_seconds, std::string_view client) {
  std::string header = "Sentry sentry_version=" + std::to_string(kProtocolVersion) +
                       ", sentry_timestamp=" + std::to_string(unix_seconds) +
                       ", sentry_client=" + std::string(client) + ", sentry_key=" + dsn.public_key;
  if (dsn.secret_key) header += ", sentry_secret=" + *dsn.secret_key;
  return header;
}

}  // namespace sentry
