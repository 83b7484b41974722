// Tests of the proxy rules: which variable, NO_PROXY entries, ports and schemes.
#include "sentry/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "sentry/dsn.h"

namespace sentry {
namespace {

// Where a request goes, as the proxy rules are given it.
struct Target {
  const char* scheme;
  const char* host;
  int port;
};

TEST(ProxyForTest, ConventionalVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    Target target;
    Env env;
    std::optional<std::string> proxy;  // "" direct, nothing: do not send
  } cases[] = {
      {"no variables", {"https", "c.example", 443}, {}, ""},
      {"https target",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "http://p:3128"}},
       "http://p:3128"},
      {"lower case",
       {"https", "c.example", 443},
       {{"https_proxy", "http://p:3128"}},
       "http://p:3128"},
      {"upper case first",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
       "http://up:1"},
      {"empty counts as unset",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}},
       "http://low:2"},
      {"HTTP_PROXY is not for https",
       {"https", "c.example", 443},
       {{"HTTP_PROXY", "http://p:1"}},
       ""},
      {"http target", {"http", "c.example", 80}, {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"HTTPS_PROXY is not for http",
       {"http", "c.example", 80},
       {{"HTTPS_PROXY", "http://p:1"}},
       ""},
      {"ALL_PROXY never",
       {"https", "c.example", 443},
       {{"ALL_PROXY", "http://p:1"}, {"all_proxy", "http://p:1"}},
       ""},
      // The proxy's form.
      {"no scheme means http",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "p:3128"}},
       "http://p:3128"},
      {"http default port", {"https", "c.example", 443}, {{"HTTPS_PROXY", "p"}}, "http://p:80"},
      {"https default port",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "https://p"}},
       "https://p:443"},
      {"credentials and path",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "http://u:pw@p:8080/"}},
       "http://u:pw@p:8080"},
      {"socks", {"https", "c.example", 443}, {{"HTTPS_PROXY", "socks5h://p"}}, "socks5h://p:1080"},
      {"IPv6 proxy",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "[2001:db8::2]:3128"}},
       "http://[2001:db8::2]:3128"},
      {"blanks around",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", " http://p:3 "}},
       "http://p:3"},
      {"unknown scheme", {"https", "c.example", 443}, {{"HTTPS_PROXY", "ftp://p"}}, std::nullopt},
      {"bad port", {"https", "c.example", 443}, {{"HTTPS_PROXY", "http://p:x"}}, std::nullopt},
      {"no host", {"https", "c.example", 443}, {{"HTTPS_PROXY", "http://"}}, std::nullopt},
      // NO_PROXY and loopback.
      {"NO_PROXY",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "c.example"}},
       ""},
      {"no_proxy",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "p"}, {"no_proxy", "c.example"}},
       ""},
      {"NO_PROXY first",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "other.example"}, {"no_proxy", "c.example"}},
       "http://p:80"},
      {"empty NO_PROXY",
       {"https", "c.example", 443},
       {{"HTTPS_PROXY", "p"}, {"NO_PROXY", ""}, {"no_proxy", "c.example"}},
       ""},
      {"NO_PROXY by port",
       {"https", "c.example", 8443},
       {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "c.example:443"}},
       "http://p:80"},
      {"loopback v4", {"http", "127.0.0.1", 9000}, {{"HTTP_PROXY", "p"}}, ""},
      {"loopback range", {"http", "127.3.2.1", 80}, {{"HTTP_PROXY", "p"}}, ""},
      {"loopback v6", {"http", "[::1]", 9000}, {{"HTTP_PROXY", "p"}}, ""},
      {"localhost", {"http", "localhost", 9000}, {{"HTTP_PROXY", "p"}}, ""},
      {"not loopback", {"http", "128.0.0.1", 80}, {{"HTTP_PROXY", "p"}}, "http://p:80"},
      // Loopback however it is spelled: as libcurl reads the host.
      {"loopback decimal", {"http", "2130706433", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"loopback short", {"http", "127.1", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"loopback hex", {"http", "0x7f.1", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"loopback final dot", {"http", "127.0.0.1.", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"loopback mapped", {"http", "[::ffff:127.0.0.1]", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"loopback escaped", {"http", "127%2E0%2E0%2E1", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"localhost final dot", {"http", "LOCALHOST.", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"unspecified v4", {"http", "0.0.0.0", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"unspecified v6", {"http", "[::]", 9}, {{"HTTP_PROXY", "p"}}, ""},
      {"NO_PROXY on the escaped host",
       {"http", "192%2E0%2E2%2E2", 80},
       {{"HTTP_PROXY", "p"}, {"NO_PROXY", "192.0.2.2"}},
       ""},
      {"host libcurl refuses", {"http", "a!b", 80}, {{"HTTP_PROXY", "p"}}, std::nullopt},
      {"host libcurl refuses, no proxy", {"http", "a!b", 80}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // The host as the request carries it: canonical, or the DSN is refused before any proxy
    // is looked for.
    auto host = CanonicalHost(c.target.host);
    if (!host) {
      EXPECT_EQ(c.proxy, std::nullopt);
      continue;
    }
    EXPECT_EQ(ProxyFor(c.target.scheme, *host, c.target.port, lookup), c.proxy);
  }
}

TEST(NoProxyTest, Entries) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool exempt;
  } cases[] = {
      {"*", "c.example", 443, true},
      {"a.example, *", "c.example", 443, true},
      {"", "c.example", 443, false},
      {" , ", "c.example", 443, false},
      // A domain matches itself and its subdomains, not names that merely end like it.
      {"c.example", "c.example", 443, true},
      {"example", "c.example", 443, true},
      {"c.example", "x.c.example", 443, true},
      {"c.example", "abc.example", 443, false},
      {"C.Example", "c.EXAMPLE", 443, true},
      {"c.example.", "c.example", 443, true},
      {"c.example", "c.example.", 443, true},
      {"a.example,  c.example  ", "c.example", 443, true},
      // A leading dot or "*." matches subdomains only.
      {".c.example", "x.c.example", 443, true},
      {".c.example", "c.example", 443, false},
      {"*.c.example", "x.c.example", 443, true},
      {"*.c.example", "c.example", 443, false},
      // With a port, only that port.
      {"c.example:443", "c.example", 443, true},
      {"c.example:443", "c.example", 8443, false},
      {"c.example:x", "c.example", 443, false},
      // Addresses and ranges, never matched by name.
      {"192.0.2.10", "192.0.2.10", 443, true},
      {"192.0.2.10", "192.0.2.11", 443, false},
      {"192.0.2.10:8080", "192.0.2.10", 8080, true},
      {"192.0.2.10:8080", "192.0.2.10", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"192.0.2.0/25", "192.0.2.127", 443, true},
      {"192.0.2.0/25", "192.0.2.128", 443, false},
      {"0.0.0.0/0", "203.0.113.9", 443, true},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 80, false},
      {"2001:db8::/32", "[2001:db8:ffff::5]", 443, true},
      {"2001:db8::/32", "[2001:db9::1]", 443, false},
      // The host as it is connected to, whatever its spelling.
      {"10.0.0.0/8", "[::ffff:10.0.0.1]", 443, true},
      {"192.0.2.2", "192%2E0%2E2%2E2", 443, true},
      {"192.0.2.2", "3221225986", 443, true},
      {"c.example", "C%2Eexample", 443, true},
      // An address has no subdomains: a name entry never matches it, however it ends.
      {"0.2.2", "192.0.2.2", 443, false},
      {".2.2", "192.0.2.2", 443, false},
      {"2.2", "192.0.2.2", 443, false},
      {"example", "192.0.2.2", 443, false},
      // "*" with a port: every host, on that port only.
      {"*:8443", "c.example", 8443, true},
      {"*:8443", "c.example", 443, false},
      {"*:8443", "192.0.2.2", 8443, true},
      // A host libcurl could not send to is exempted by nothing.
      {"*", "a!b", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
    auto host = CanonicalHost(c.host);
    if (!host) {
      EXPECT_FALSE(c.exempt);
      continue;
    }
    EXPECT_EQ(NoProxyMatches(c.list, *host, c.port), c.exempt);
  }
}

}  // namespace
}  // namespace sentry
