// The failure report's body as the collection service receives it, for every kind of output;
// a collector that stops reading partway; the supervisor's peak memory for a large report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sentry/event.h"
#include "sentry/json_string.h"

namespace {

using e2e::Collector;
using e2e::Sandbox;
using namespace std::chrono_literals;

constexpr char kDsnFile[] = "/usr/share/quorvalent/sentry";
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr size_t kMiB = 1 << 20;

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
  }
  return bytes;
}

// What child_helper's "fill N HEX" writes.
std::string Fill(size_t n, const std::string& hex) {
  std::string unit = Unhex(hex), out;
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

// What child_helper's "bulk N" writes.
std::string Bulk(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

// The command as the report quotes it, for arguments of plain printable ASCII.
std::string Quoted(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? " \"" : "\"") + argv[i] + "\"";
  return out + "]";
}

// Today's encoding of a whole text as a JSON string literal, the reference for the body.
std::string Literal(const std::string& text) {
  std::string out(sentry::JsonStringSize(text), '\0');
  sentry::WriteJsonString(text, out.data());
  return out;
}

TEST(ReportBody, IsTheWholeEncodingForEveryKindOfOutput) {
  E2E_REQUIRE_SANDBOX();
  // The capture's chunks begin at 64 KiB, 192 KiB, 448 KiB, ... of a stream.
  const std::string line = "2026-12-15 12:00:00 scan: /var/lib/x OK\n";
  const std::string line_hex = e2e::Hex(line);
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // child_helper's, before "exit 3"
    std::string out, err;
  } cases[] = {
      {"plain text",
       {"outhex", "68656c6c6f0a", "err", "warning: 90% full"},
       "hello\n",
       "warning: 90% full"},
      {"invalid bytes",
       {"outhex", "fffec0afeda080f490808080", "fill", "100000", "ff"},
       Unhex("fffec0afeda080f490808080") + Fill(100000, "ff"),
       ""},
      {"control characters",
       {"fill", "100000", "1b00", "outhex", "011f7f225c09", "err", "done"},
       Fill(100000, "1b00") + Unhex("011f7f225c09"),
       "done"},
      {"a sequence cut at a chunk boundary",
       {"fill", "65535", "61", "outhex", "e282ac", "fill", "131068", "62", "outhex", "f09f9880"},
       Fill(65535, "61") + "\xe2\x82\xac" + Fill(131068, "62") + "\xf0\x9f\x98\x80",
       ""},
      {"output that ends inside a sequence", {"out", "x", "outhex", "f09f98"}, "x\xf0\x9f\x98", ""},
      {"empty output", {}, "", ""},
      {"several MB",
       {"bulk", "5000000", "fill", "3000000", line_hex},
       Bulk(5000000) + Fill(3000000, line_hex),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Collector collector;
    box.WriteFile(kDsnFile, collector.Dsn());
    std::vector<std::string> argv = {CHILD_HELPER};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    argv.insert(argv.end(), {"exit", "3"});
    e2e::RunResult r = box.Run(argv);
    EXPECT_TRUE(r.Exited(3)) << r.Describe().substr(0, 300);
    EXPECT_TRUE(r.out == c.out) << "standard output was not passed through intact";
    EXPECT_EQ(r.err, c.err);

    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    EXPECT_EQ(requests[0].headers["content-length"], std::to_string(body.size()));
    // Everything before the message is the event's other fields (its ID and time stamp
    // differ from run to run); the message must be today's encoding of the text, and last.
    const std::string key = ",\"message\":";
    size_t at = body.find(key + "\"");
    ASSERT_NE(at, std::string::npos);
    std::string message = "Command " + Quoted(argv) +
                          " returned non-zero code 3, \n\t\tStdout: " + c.out +
                          ",\n\t\tStderr: " + c.err + "\n";
    std::string want = body.substr(0, at + key.size()) + Literal(message) + "}";
    ASSERT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want) << "first difference at byte "
                              << std::mismatch(body.begin(), body.end(), want.begin()).first -
                                     body.begin();
  }
}

// A collector that reads the request's first `limit` bytes, then neither reads nor answers
// (or, with hang_up, resets the connection) until the test ends.
class PartialReader {
 public:
  PartialReader(size_t limit, bool hang_up) {
    listener_.Serve([this, limit, hang_up](int fd) {
      read_ = testing_support::ReadUpTo(fd, limit);
      if (hang_up) {
        testing_support::ResetOnClose(fd);
      } else {
        while (!listener_.stopping()) std::this_thread::sleep_for(10ms);
      }
    });
  }
  int port() const { return listener_.port(); }
  int accepted() const { return listener_.connections(); }
  size_t read() const { return read_; }

 private:
  std::atomic<size_t> read_{0};
  e2e::Listener listener_;
};

TEST(ReportBody, ACollectorThatStopsReadingPartwayIsGivenUpWithinTheBound) {
  E2E_REQUIRE_SANDBOX();
  // 8 MiB of ESC bytes: a 48 MiB body, of which the collector takes 1 MiB.
  PartialReader stalled(kMiB, false);
  Sandbox box;
  box.WriteFile(kDsnFile, "http://" + std::string(kKey) +
                              "@127.0.0.1:" + std::to_string(stalled.port()) + "/42");
  e2e::RunResult r = box.Run({CHILD_HELPER, "fill", std::to_string(8 * kMiB), "1b", "exit", "5"});
  EXPECT_TRUE(r.Exited(5)) << r.Describe().substr(0, 300);
  EXPECT_EQ(r.out.size(), 8 * kMiB);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stalled.accepted(), 1);
  EXPECT_EQ(stalled.read(), kMiB);
  EXPECT_GE(r.elapsed, 29s);
  EXPECT_LE(r.elapsed, 35s);
}

TEST(ReportBody, ACollectorThatHangsUpPartwayEndsTheReportAtOnce) {
  E2E_REQUIRE_SANDBOX();
  PartialReader rude(kMiB, true);
  Sandbox box;
  box.WriteFile(kDsnFile, "http://" + std::string(kKey) +
                              "@127.0.0.1:" + std::to_string(rude.port()) + "/42");
  e2e::RunResult r = box.Run({CHILD_HELPER, "fill", std::to_string(8 * kMiB), "1b", "exit", "5"});
  EXPECT_TRUE(r.Exited(5)) << r.Describe().substr(0, 300);
  EXPECT_EQ(r.out.size(), 8 * kMiB);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rude.accepted(), 1);
  EXPECT_LT(r.elapsed, 15s);
}

// The supervisor's peak resident set for a 64 MiB failing output, as child_helper's "rss"
// step measures it: the report must hold neither the message nor the body whole. No timing.
TEST(ReportBody, ALargeReportTakesLittleMoreMemoryThanTheOutput) {
  E2E_REQUIRE_SANDBOX();
#if defined(SUPERVISOR_SANITIZED)
  // A sanitizer's shadow memory and allocator make the figures meaningless, and the thread
  // sanitizer slows encoding down so far that a 384 MiB body overruns the 30 seconds.
  GTEST_SKIP() << "peak memory is measured in builds without a sanitizer";
#endif
  const size_t n = 64 * kMiB;
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"log lines", "7363616e3a202f7661722f6c69622f66696c652e646174204f4b0a"},
      {"control characters", "1b"},  // six bytes in the body for each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long peak[2] = {0, 0};  // KiB: reporting to nowhere, reporting to a collector
    for (int report = 0; report < 2; ++report) {
      Sandbox box;
      Collector collector;
      box.WriteFile(kDsnFile, report ? collector.Dsn() : "");
      std::string file = box.dir() + "/rss";
      e2e::RunResult r = box.RunProgram({CHILD_HELPER, "rss", file, SUPERVISOR_BIN, CHILD_HELPER,
                                         "fill", std::to_string(n), c.hex, "exit", "3"});
      EXPECT_TRUE(r.Exited(3)) << r.Describe().substr(0, 300);
      EXPECT_EQ(r.out.size(), n);
      auto requests = collector.requests();
      ASSERT_EQ(requests.size(), report ? 1u : 0u);
      if (report) {
        EXPECT_GT(requests[0].body.size(), n);
      }
      std::ifstream(file) >> peak[report];
      ASSERT_GT(peak[report], 0);
    }
    long n_kib = static_cast<long>(n / 1024);
    // Sending the report costs libcurl and its buffers, nothing near the output's size.
    EXPECT_LE(peak[1] - peak[0], n_kib / 10 + 16 * 1024)
        << "peak " << peak[1] << " KiB reporting, " << peak[0] << " KiB not";
    // The output's size, a tenth more and 16 MiB.
    EXPECT_LE(peak[1], n_kib + n_kib / 10 + 16 * 1024) << "peak " << peak[1] << " KiB";
  }
}

}  // namespace
