// Parses arbitrary text as a DSN. For every DSN accepted:
// - the host is canonical (CanonicalHost gives it back unchanged), and the request prepared
//   from the DSN (what the transport sends to and judges the proxy on) carries the same
//   scheme, host and port and the store URL;
// - the store URL has no control character, blank or fragment, and the DSN written back from
//   the parsed fields (keys escaped again) parses to the same fields and the same URL;
// - the X-Sentry-Auth value has no line break or other control character, so no header can
//   be smuggled in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sentry/dsn.h"
#include "sentry/transport.h"
#include "support/string_body.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasControlOrBlank(std::string_view s, bool blank) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || (blank && b == ' ')) return true;
  }
  return false;
}

std::string Escaped(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::string error;
  auto dsn = sentry::Dsn::Parse(text, &error);
  if (!dsn) {
    Check(error.rfind("invalid DSN: ", 0) == 0);
    return 0;
  }
  Check(dsn->scheme == "http" || dsn->scheme == "https");
  Check(!dsn->public_key.empty());
  Check(dsn->port >= 0 && dsn->port <= 65535);
  Check(dsn->project_id >= 0);
  Check(sentry::CanonicalHost(dsn->host) == dsn->host);

  std::string url = dsn->StoreUrl();
  Check(!HasControlOrBlank(url, true));
  Check(url.find('#') == std::string::npos);
  std::string nothing;
  testing_support::StringBody body(nothing);
  sentry::Request request = sentry::StoreRequest(*dsn, "auth", body);
  Check(request.scheme == dsn->scheme);
  Check(request.host == dsn->host);
  Check(request.port == dsn->port);
  Check(request.url == url);

  std::string written = dsn->scheme + "://" + Escaped(dsn->public_key);
  if (dsn->secret_key) written += ":" + Escaped(*dsn->secret_key);
  written += "@" + dsn->host + ":" + std::to_string(dsn->port) + dsn->path_prefix + "/" +
             std::to_string(dsn->project_id);
  auto again = sentry::Dsn::Parse(written, nullptr);
  Check(again.has_value());
  Check(again->scheme == dsn->scheme);
  Check(again->public_key == dsn->public_key);
  Check(again->secret_key == dsn->secret_key);
  Check(again->host == dsn->host);
  Check(again->port == dsn->port);
  Check(again->path_prefix == dsn->path_prefix);
  Check(again->project_id == dsn->project_id);
  Check(again->StoreUrl() == url);

  std::string auth = sentry::AuthHeader(*dsn, 1700000000, "supervisor.sentry/1.0.0");
  Check(!HasControlOrBlank(auth, false));
  return 0;
}
