// Prepares a request from a DSN: the store URL, the canonical host, the auth header.
#include "sentry/transport.h"

#include <utility>

namespace sentry {

Request StoreRequest(const Dsn& dsn, std::string auth, Body& body) {
  Request request;
  request.scheme = dsn.scheme;
  request.host = dsn.host;
  request.port = dsn.port;
  request.url = dsn.StoreUrl();
  request.auth = std::move(auth);
  request.body = &body;
  return request;
}

}  // namespace sentry
