// What is looked up for libcurl, and the entries that hand it the addresses.
#include "sentry/resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sentry {
namespace {

std::vector<std::string> Names(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const Endpoint& e : endpoints) out.push_back(e.host + ":" + std::to_string(e.port));
  return out;
}

TEST(LookedUpByLibcurl, TheNamesLibcurlWouldLookUpAndNoOther) {
  struct Case {
    const char* host;
    const char* proxy;
    std::vector<std::string> want;
  } cases[] = {
      {"collector.example", "", {"collector.example:9000"}},
      {"127.0.0.1", "", {"127.0.0.1:9000"}},
      {"[::1]", "", {}},
      {"collector.example.", "", {"collector.example.:9000", "collector.example:9000"}},
      // An HTTP proxy looks the target up itself; so do socks4a and socks5h.
      {"collector.example", "http://proxy.example:3128", {"proxy.example:3128"}},
      {"collector.example", "https://user:p%40ss@proxy.example:443", {"proxy.example:443"}},
      {"collector.example", "socks5h://proxy.example:1080", {"proxy.example:1080"}},
      {"collector.example", "socks4a://proxy.example:1080", {"proxy.example:1080"}},
      {"collector.example",
       "socks5://proxy.example:1080",
       {"proxy.example:1080", "collector.example:9000"}},
      {"collector.example", "socks4://10.0.0.1:1080", {"10.0.0.1:1080", "collector.example:9000"}},
      {"collector.example", "http://[fd00::1]:3128", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " via " + c.proxy);
    EXPECT_EQ(Names(LookedUpByLibcurl(c.host, 9000, c.proxy)), c.want);
  }
}

TEST(ResolveEntry, OneBareAddressBefore759AndABracketedListFromThen) {
  Endpoint e{"collector.example", 443};
  std::vector<std::string> addresses = {"2001:db8::5", "192.0.2.7"};
  EXPECT_EQ(ResolveEntry(e, addresses, false), "collector.example:443:2001:db8::5");
  EXPECT_EQ(ResolveEntry(e, addresses, true), "collector.example:443:[2001:db8::5],192.0.2.7");
  EXPECT_EQ(ResolveEntry(e, {"192.0.2.7"}, true), "collector.example:443:192.0.2.7");
}

TEST(LookUp, AnAddressIsItsOwnEntryAndANameWithoutOneGivesNothing) {
  auto entries = LookUp({{"127.0.0.1", 80}, {"localhost", 8080}}, false);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], "127.0.0.1:80:127.0.0.1");
  EXPECT_EQ((*entries)[1].rfind("localhost:8080:", 0), 0u) << (*entries)[1];
  EXPECT_FALSE(LookUp({{"127.0.0.1", 80}, {"no-such-host.invalid", 80}}, true));
}

}  // namespace
}  // namespace sentry
