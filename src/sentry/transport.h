// The transport interface and the request it sends, prepared once from the DSN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "sentry/body.h"
#include "sentry/dsn.h"

namespace sentry {

// One request to a store endpoint, prepared once from the DSN: where it goes, already taken
// apart, so that no transport parses the URL again; what authorises it; and the event.
struct Request {
  std::string scheme;  // "http" or "https"
  std::string host;    // as CanonicalHost gives it; an IPv6 literal in brackets
  int port = 0;
  std::string url;   // the store endpoint
  std::string auth;  // the X-Sentry-Auth value
  // The caller's: asked for its size first and then read once, as it is sent.
  Body* body = nullptr;
};

// The request that posts body to dsn's store endpoint, authorised by auth (see AuthHeader).
Request StoreRequest(const Dsn& dsn, std::string auth, Body& body);

// Delivers requests. Implementations never print and never throw.
class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one request synchronously.
  virtual void Send(const Request& request) = 0;
  // The libraries the transport sends with, by name and version, for the event's modules.
  virtual std::map<std::string, std::string> Modules() const { return {}; }
};

}  // namespace sentry
