// The tests' collection service: it takes bodies up to the event limit, answers larger ones
// 413 as the real service does, and fails the test that sent one unless that test said so.
#include "support/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

namespace {

using testing_support::Collector;
using testing_support::kMaxEventBytes;

// Posts a body of n bytes to project 42's store endpoint; the status of the answer, or -1 for
// none.
int Post(Collector& collector, size_t n) {
  httplib::Client client("127.0.0.1", collector.port());
  auto res = client.Post("/api/42/store/", std::string(n, 'x'), "application/json");
  return res ? res->status : -1;
}

TEST(Collector, TakesBodiesUpToTheEventLimitAndAnswersLargerOnes413) {
  struct Case {
    const char* name;
    size_t size;
    bool own_answer;  // the collector is given an answer of its own (202)
    int status;
  } cases[] = {
      {"empty", 0, false, 200},
      {"one byte below the limit", kMaxEventBytes - 1, false, 200},
      {"at the limit", kMaxEventBytes, false, 200},
      {"at the limit, an answer of its own", kMaxEventBytes, true, 202},
      {"one byte over", kMaxEventBytes + 1, false, 413},
      // The real service turns the body away before anything else looks at it.
      {"one byte over, an answer of its own", kMaxEventBytes + 1, true, 413},
      {"four times the limit", 4 * kMaxEventBytes, false, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector::Respond respond = nullptr;
    if (c.own_answer)
      respond = [](const httplib::Request&, httplib::Response& res) { res.status = 202; };
    Collector collector(respond);
    // Only where a 413 is the point: a body within the limit that were counted as over it
    // would fail this test too.
    if (c.status == 413) collector.AllowOversized();
    EXPECT_EQ(Post(collector, c.size), c.status);
    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.size(), c.size);
    EXPECT_EQ(collector.oversized(),
              c.status == 413 ? std::vector<size_t>{c.size} : std::vector<size_t>{});
  }
}

TEST(Collector, ABodyOverTheLimitFailsTheTestUnlessItWasAllowed) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      Collector collector;
      if (allowed) collector.AllowOversized();
      EXPECT_EQ(Post(collector, kMaxEventBytes + 1), 413);
      // The failure comes when the collector goes away, at the end of this block.
    }
    ASSERT_EQ(failures.size(), allowed ? 0 : 1);
    if (!allowed) {
      const testing::TestPartResult& failure = failures.GetTestPartResult(0);
      EXPECT_TRUE(failure.nonfatally_failed());
      EXPECT_THAT(failure.message(),
                  testing::AllOf(testing::HasSubstr(std::to_string(kMaxEventBytes) + " bytes"),
                                 testing::HasSubstr(std::to_string(kMaxEventBytes + 1) + " bytes"),
                                 testing::HasSubstr("413 Payload Too Large")));
    }
  }
}

}  // namespace
