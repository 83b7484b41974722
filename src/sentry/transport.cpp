#include "sentry/transport.h"

#include <algorithm>
#include <cstring>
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

size_t StringBody::Read(char* out, size_t n) {
  size_t take = std::min(n, text_.size() - off_);
  std::memcpy(out, text_.data() + off_, take);
  off_ += take;
  return take;
}

}  // namespace sentry
