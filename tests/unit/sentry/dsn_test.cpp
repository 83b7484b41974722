// Tests of DSN parsing by the protocol's rules.
#include "sentry/dsn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace sentry {
namespace {

struct ValidCase {
  std::string dsn;
  std::string store_url;
  std::string public_key;
  std::optional<std::string> secret_key;
};

TEST(DsnTest, ValidDsnsAndTheirStoreUrls) {
  const ValidCase cases[] = {
      {"https://key@sentry.example/42", "https://sentry.example/api/42/store/", "key", {}},
      {"http://key@sentry.example/1", "http://sentry.example/api/1/store/", "key", {}},
      // The default port is left out, any other is written.
      {"https://key@h:443/1", "https://h/api/1/store/", "key", {}},
      {"http://key@h:80/1", "http://h/api/1/store/", "key", {}},
      {"https://key@h:8443/1", "https://h:8443/api/1/store/", "key", {}},
      {"http://key@h:443/1", "http://h:443/api/1/store/", "key", {}},
      {"https://key@h:/1", "https://h/api/1/store/", "key", {}},
      {"https://key@h:0443/1", "https://h/api/1/store/", "key", {}},
      // Every segment before the project ID is kept as the prefix.
      {"https://key@h/sentry/1", "https://h/sentry/api/1/store/", "key", {}},
      {"https://key@h/a/b/c/7", "https://h/a/b/c/api/7/store/", "key", {}},
      {"https://key:secret@h/1", "https://h/api/1/store/", "key", "secret"},
      {"https://key:@h/1", "https://h/api/1/store/", "key", {}},
      {"https://k%40y:s%3As@h/1", "https://h/api/1/store/", "k@y", "s:s"},
      // Query and fragment are ignored, and after "#" anything goes.
      {"https://0123456789abcdef0123456789abcdef@sentry.quorvalent.example/123?timeout=20",
       "https://sentry.quorvalent.example/api/123/store/",
       "0123456789abcdef0123456789abcdef",
       {}},
      {"https://key@h/1#frag\nment", "https://h/api/1/store/", "key", {}},
      {"https://key@h/1?a=b#c", "https://h/api/1/store/", "key", {}},
      {"HTTPS://key@H.example/1", "https://h.example/api/1/store/", "key", {}},
      {"https://key@h/007", "https://h/api/7/store/", "key", {}},
      // IPv6 literals keep their brackets.
      {"https://key@[::1]:9000/5", "https://[::1]:9000/api/5/store/", "key", {}},
      {"http://key@[2001:db8::1]/5", "http://[2001:db8::1]/api/5/store/", "key", {}},
      {"http://key@[2001:db8::1]:80/5", "http://[2001:db8::1]/api/5/store/", "key", {}},
      {"http://key@127.0.0.1:9000/5", "http://127.0.0.1:9000/api/5/store/", "key", {}},
      // The host as libcurl connects to it.
      {"http://key@2130706433:9000/5", "http://127.0.0.1:9000/api/5/store/", "key", {}},
      {"http://key@0x7f.1/5", "http://127.0.0.1/api/5/store/", "key", {}},
      {"http://key@[::ffff:127.0.0.1]/5", "http://127.0.0.1/api/5/store/", "key", {}},
      {"http://key@192%2E0%2E2%2E2/5", "http://192.0.2.2/api/5/store/", "key", {}},
      {"http://key@[2001:DB8:0::1]/5", "http://[2001:db8::1]/api/5/store/", "key", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    std::string error;
    auto dsn = Dsn::Parse(c.dsn, &error);
    ASSERT_TRUE(dsn) << error;
    EXPECT_EQ(dsn->StoreUrl(), c.store_url);
    EXPECT_EQ(dsn->public_key, c.public_key);
    EXPECT_EQ(dsn->secret_key, c.secret_key);
  }
}

TEST(DsnTest, PortAndPrefixAreExposed) {
  auto dsn = Dsn::Parse("https://key@h/prefix/sub/17", nullptr);
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->scheme, "https");
  EXPECT_EQ(dsn->host, "h");
  EXPECT_EQ(dsn->port, 443);
  EXPECT_EQ(dsn->path_prefix, "/prefix/sub");
  EXPECT_EQ(dsn->project_id, 17);
  EXPECT_EQ(Dsn::Parse("http://key@h/1", nullptr)->port, 80);
}

TEST(DsnTest, InvalidDsnsAreRejectedWithAReason) {
  const std::string cases[] = {
      "",
      "key@h/1",
      "https:key@h/1",
      "ftp://key@h/1",
      "httpx://key@h/1",
      "//key@h/1",
      // A file's final line feed, and any other control character before "#".
      "https://key@h/1\n",
      "https://key@h/1\r\n",
      std::string("https://key@h/1\0", 16),
      "https://key@h/1\x7f",
      "https://key@h/1?t=\t#x",
      "https://k\tey@h/1",
      // The public key is required.
      "https://h/1",
      "https://@h/1",
      "https://:secret@h/1",
      // Escapes must be well formed, and may not smuggle control characters into a header.
      "https://k%zzey@h/1",
      "https://k%4@h/1",
      "https://k%0d%0aX-Evil:%201@h/1",
      "https://key:s%0a@h/1",
      // Host and port.
      "https://key@/1",
      "https://key@:443/1",
      "https://key@h:abc/1",
      "https://key@h:-1/1",
      "https://key@h:+80/1",
      "https://key@h:70000/1",
      "https://key@h:1:2/1",
      "https://key@h h/1",
      "https://key@[::1/1",
      "https://key@[zz::1]/1",
      "https://key@[::1]x/1",
      "https://key@[]/1",
      // Hosts libcurl refuses or cannot reach.
      "https://key@h!/1",
      "https://key@a$b/1",
      "https://key@a&b/1",
      "https://key@a'b/1",
      "https://key@a(b)/1",
      "https://key@a*b/1",
      "https://key@a+b/1",
      "https://key@a,b/1",
      "https://key@a;b/1",
      "https://key@a=b/1",
      "https://key@a%00b/1",
      "https://key@a%2Fb/1",
      "https://key@%C3%A9.example/1",
      "https://key@\xc3\xa9.example/1",
      "https://key@[fe80::1%25eth0]/1",
      "https://key@a..b/1",
      "https://key@.a/1",
      "https://key@a.b../1",
      "https://key@1.2.3.256/1",
      "https://key@08.1.1.1/1",
      "https://key@1.2.3.4.5/1",
      "https://key@host.123/1",
      "https://key@4294967296/1",
      // The path must end in a numeric project ID.
      "https://key@h",
      "https://key@h/",
      "https://key@h?x=1/1",
      "https://key@h/1/",
      "https://key@h/prefix/",
      "https://key@h/abc",
      "https://key@h/1a",
      "https://key@h/-1",
      "https://key@h/+1",
      "https://key@h/99999999999999999999",
      "https://key@h/a b/1",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string error;
    EXPECT_FALSE(Dsn::Parse(text, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(CanonicalHostTest, TheHostLibcurlConnectsTo) {
  const std::pair<const char*, const char*> cases[] = {
      {"sentry.example", "sentry.example"},
      {"Sentry.EXAMPLE", "sentry.example"},
      {"sentry.example.", "sentry.example."},  // a fully qualified name stays one
      {"under_score-1.example", "under_score-1.example"},
      {"coll%65ctor.example", "collector.example"},
      {"xn--caf-dma.example", "xn--caf-dma.example"},
      // Every IPv4 form inet_aton reads, also with a final dot.
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"192%2E0%2E2%2E2", "192.0.2.2"},
      {"1.16777215", "1.255.255.255"},
      {"4294967295", "255.255.255.255"},
      {"0", "0.0.0.0"},
      // IPv6 in its shortest form; an IPv4-mapped address is the IPv4 address.
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[2001:DB8::A]", "[2001:db8::a]"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"[::FFFF:7f00:1]", "127.0.0.1"},
  };
  for (const auto& [written, canonical] : cases) {
    SCOPED_TRACE(written);
    auto got = CanonicalHost(written);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, canonical);
    // Canonical is a fixed point.
    EXPECT_EQ(CanonicalHost(*got), got);
  }
  for (const char* bad :
       {"", ".", "a..b", "a b", "a%zz", "a%2", "[::1", "[::1]x", "[1.2.3.4]", "1.256.1.1", "0x",
        "0x1g.1", "1.2.0x", "999999999999", "1.-2.3.4", "a.1", "a~b", "a|b", "Ã©"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CanonicalHost(bad));
  }
}

TEST(AuthHeaderTest, ExactText) {
  auto plain = Dsn::Parse("https://pub@h/1", nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(AuthHeader(*plain, 1700000000, "supervisor.sentry/1.0.0"),
            "Sentry sentry_version=7, sentry_timestamp=1700000000, "
            "sentry_client=supervisor.sentry/1.0.0, sentry_key=pub");

  auto with_secret = Dsn::Parse("https://pub:sec@h/1", nullptr);
  ASSERT_TRUE(with_secret);
  EXPECT_EQ(AuthHeader(*with_secret, 42, "c/2"),
            "Sentry sentry_version=7, sentry_timestamp=42, sentry_client=c/2, sentry_key=pub, "
            "sentry_secret=sec");
}

}  // namespace
}  // namespace sentry
