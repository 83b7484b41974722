// The failure report's body as the collection service receives it, for every kind of output;
// a collector that stops reading partway; the supervisor's peak memory for a large report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/patterns.h"
#include "utf8_reference.h"

namespace {

using e2e::Collector;
using e2e::kDsnFile;
using e2e::ReportingSandbox;
using e2e::Sandbox;
using json = nlohmann::json;
using testing_support::Bulk;
using testing_support::Fill;
using testing_support::Unhex;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

// The command as the report quotes it, for arguments of plain printable ASCII.
std::string Quoted(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? " \"" : "\"") + argv[i] + "\"";
  return out + "]";
}

// The body is checked as the collection service reads it: it must parse as JSON (a raw
// control byte or invalid UTF-8 in a string does not), and its message, decoded, must be the
// command's output by the rules the README gives, worked out here apart from the program's
// own encoder: each byte that begins no valid UTF-8 sequence becomes one U+FFFD, every other
// byte (control bytes, NUL and DEL included) stays as the command wrote it.
TEST(ReportBody, IsTheWholeEncodingForEveryKindOfOutput) {
  E2E_REQUIRE_SANDBOX();
  // The capture's chunks begin at 64 KiB, 192 KiB, 448 KiB, ... of a stream.
  const std::string line = "2026-12-15 12:00:00 scan: /var/lib/x OK\n";
  const std::string line_hex = e2e::Hex(line);
  std::string every_control_byte;
  for (int c = 0; c < 0x20; ++c) every_control_byte += static_cast<char>(c);
  every_control_byte += '\x7f';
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
       Unhex("fffec0afeda080f490808080") + Fill(100000, "\xff"),
       ""},
      {"control characters",
       {"fill", "100000", "1b00", "outhex", "011f7f225c09", "err", "done"},
       Fill(100000, std::string("\x1b\0", 2)) + Unhex("011f7f225c09"),
       "done"},
      {"every control byte and DEL",
       {"outhex", e2e::Hex(every_control_byte), "fill", "70000", e2e::Hex(every_control_byte)},
       every_control_byte + Fill(70000, every_control_byte),
       ""},
      {"a sequence cut at a chunk boundary",
       {"fill", "65535", "61", "outhex", "e282ac", "fill", "131068", "62", "outhex", "f09f9880"},
       Fill(65535, "a") + "\xe2\x82\xac" + Fill(131068, "b") + "\xf0\x9f\x98\x80",
       ""},
      {"output that ends inside a sequence", {"out", "x", "outhex", "f09f98"}, "x\xf0\x9f\x98", ""},
      {"empty output", {}, "", ""},
      {"several MB",
       {"bulk", "5000000", "fill", "3000000", line_hex},
       Bulk(5000000) + Fill(3000000, line),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportingSandbox box;
    std::vector<std::string> argv = {CHILD_HELPER};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    argv.insert(argv.end(), {"exit", "3"});
    e2e::RunResult r = box.Run(argv);
    EXPECT_TRUE(r.Exited(3)) << r.Describe().substr(0, 300);
    EXPECT_TRUE(r.out == c.out) << "standard output was not passed through intact";
    EXPECT_EQ(r.err, c.err);

    auto requests = box.collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    EXPECT_EQ(requests[0].headers["content-length"], std::to_string(body.size()));
    json event;
    try {
      event = json::parse(body);
    } catch (const json::parse_error& e) {
      FAIL() << "the body is not JSON: " << e.what();
    }
    ASSERT_TRUE(event["message"].is_string());
    std::string message = event["message"];
    std::string want = fuzz_reference::ReplaceInvalidUtf8(
        "Command " + Quoted(argv) + " returned non-zero code 3, \n\t\tStdout: " + c.out +
        ",\n\t\tStderr: " + c.err + "\n");
    ASSERT_EQ(message.size(), want.size());
    EXPECT_TRUE(message == want)
        << "first difference at byte "
        << std::mismatch(message.begin(), message.end(), want.begin()).first - message.begin();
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

// 8 MiB of ESC bytes: a 48 MiB body, of which the collector takes 1 MiB. One that stops
// reading holds the exit back by the report's bound; one that hangs up ends the report at
// once.
TEST(ReportBody, ACollectorThatStopsPartwayIsGivenUpWithinTheBound) {
  E2E_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    bool hang_up;
    std::chrono::seconds at_least, at_most;
  } cases[] = {
      {"stops reading and never answers", false, 29s, 35s},
      {"hangs up", true, 0s, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialReader peer(kMiB, c.hang_up);
    Sandbox box;
    box.WriteFile(kDsnFile, e2e::LocalDsn(peer.port()));
    e2e::RunResult r = box.Run({CHILD_HELPER, "fill", std::to_string(8 * kMiB), "1b", "exit", "5"});
    EXPECT_TRUE(r.Exited(5)) << r.Describe().substr(0, 300);
    EXPECT_EQ(r.out.size(), 8 * kMiB);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.read(), kMiB);
    EXPECT_GE(r.elapsed, c.at_least);
    EXPECT_LE(r.elapsed, c.at_most);
  }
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
      ReportingSandbox box;
      Collector& collector = box.collector;
      if (!report) box.WriteFile(kDsnFile, "");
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
