// Tests of the request prepared from a DSN: the store URL and the auth header.
#include "sentry/transport.h"

#include <gtest/gtest.h>

#include <string>

#include "sentry/dsn.h"
#include "support/string_body.h"

namespace sentry {
namespace {

using testing_support::StringBody;

// The request is taken from the parsed DSN, so a transport sends to what the DSN's own
// parser read, host and port included.
TEST(StoreRequestTest, TakesWhereToSendFromTheDsn) {
  struct Case {
    const char* dsn;
    const char* scheme;
    const char* host;
    int port;
    const char* url;
  } cases[] = {
      {"https://k@h.example/1", "https", "h.example", 443, "https://h.example/api/1/store/"},
      {"http://k@h.example/1", "http", "h.example", 80, "http://h.example/api/1/store/"},
      {"HTTP://k@H.Example:8080/p/7", "http", "h.example", 8080,
       "http://h.example:8080/p/api/7/store/"},
      {"https://k@[::1]:9000/1", "https", "[::1]", 9000, "https://[::1]:9000/api/1/store/"},
      {"https://k@[2001:DB8:0::1]/1", "https", "[2001:db8::1]", 443,
       "https://[2001:db8::1]/api/1/store/"},
      {"http://k@2130706433:9/1", "http", "127.0.0.1", 9, "http://127.0.0.1:9/api/1/store/"},
      {"http://k@coll%65ctor.example/1", "http", "collector.example", 80,
       "http://collector.example/api/1/store/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = Dsn::Parse(c.dsn, nullptr);
    ASSERT_TRUE(dsn);
    std::string text = "{}";
    StringBody body(text);
    Request request = StoreRequest(*dsn, "Sentry sentry_key=k", body);
    EXPECT_EQ(request.scheme, c.scheme);
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.auth, "Sentry sentry_key=k");
    EXPECT_EQ(request.body, &body);
  }
}

TEST(StringBodyTest, GivesItsTextInReadsOfAnySize) {
  std::string text = "{\"message\":\"0123456789\"}";
  for (size_t chunk : {size_t{1}, size_t{7}, text.size(), size_t{1000}}) {
    SCOPED_TRACE(chunk);
    StringBody body(text);
    EXPECT_EQ(body.Size(), text.size());
    std::string got;
    char buf[1000];
    while (size_t n = body.Read(buf, chunk)) got.append(buf, n);
    EXPECT_EQ(got, text);
    EXPECT_EQ(body.Read(buf, sizeof buf), 0u);
  }
}

}  // namespace
}  // namespace sentry
