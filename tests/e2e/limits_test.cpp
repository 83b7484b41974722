// The supervisor under the small resource limits a parent or an administrator sets: an
// address-space limit smaller than the output, a stack limit of a few KiB, process and
// descriptor limits that barely allow a start. Nothing crashes, the output passes whole, the
// status is the command's, and a start either runs the command whole or does not start it.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "support/patterns.h"

namespace {

using e2e::kLicense;
using e2e::kSanitized;
using e2e::ReportingSandbox;
using e2e::StdoutIsCut;
using e2e::Summary;
using json = nlohmann::json;

// Under a small address-space limit the output passes whole and the status is the command's:
// the copy takes a fixed size whatever the output's. The report arrives with the output's
// beginning and end where the libraries that send it fit beside it too (not with glibc 2.17's
// libcurl and OpenSSL in 100 MiB).
TEST(Limits, UnderAnAddressSpaceLimitTheOutputPassesWholeAndTheStatusStands) {
  E2E_REQUIRE_SANDBOX();
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited RLIMIT_AS";
  E2E_SKIP_UNDER_EMULATION("the address-space limit bounds the emulator's own reservations");
  ReportingSandbox box;
  const uint64_t n = 300 * 1000 * 1000;
  const std::string line = "2026-12-15 12:00:00 scan: /var/lib/x OK\n";
  std::string summary = box.dir() + "/summary";
  e2e::RunResult r = box.RunInState(
      {"--rlimit-as", std::to_string(100 << 20), "--capture", "1", "--summary", summary},
      {CHILD_HELPER, "fill", std::to_string(n), e2e::Hex(line), "err", "e\n", "exit", "3"});
  EXPECT_TRUE(r.Exited(3)) << r.Describe();
  EXPECT_EQ(r.err, "e\n");
  auto s = Summary(summary);
  EXPECT_EQ(s["fd1_bytes"], std::to_string(n));
  EXPECT_EQ(s["fd1_fnv"], testing_support::FillHash(n, line));
  auto requests = box.collector.requests();
  ASSERT_LE(requests.size(), 1u);
  for (const auto& request : requests) {
    EXPECT_TRUE(StdoutIsCut(json::parse(request.body)["message"], 3, line, n, "e\n"));
  }
}

// The soft stack limit sizes the main thread's stack (less a random offset of up to 8 KiB)
// and that of every thread started without a size of its own: a limit of 16 or 32 KiB, as a
// tight ulimit -s sets it, must crash neither the supervisor's threads nor those of the
// libraries it loads. The output passes whole, the status is the command's, and the report
// arrives with the identity and the tags. (The report to a collector named by a host name,
// which libcurl looks up on a thread of its own, is checked under the same limits with the
// other report tests.)
TEST(Limits, ASmallStackLimitCrashesNothing) {
  E2E_REQUIRE_SANDBOX();
  E2E_SKIP_UNDER_EMULATION("the stack limit bounds the emulator's own reservations");
  ReportingSandbox box;
  box.WriteFile(kLicense, R"({"id": "srv-7"})");
  box.FakeProgram("rpm", "[ \"$3\" = quorvalent-firewall ] && printf '1.0-1' && exit 0\nexit 1\n");
  const uint64_t n = 200000;
  size_t runs = 0;
  for (int kib : {32, 16}) {
    // The random offset differs from run to run: a few runs each.
    for (int attempt = 0; attempt < 4; ++attempt) {
      SCOPED_TRACE(std::to_string(kib) + " KiB, run " + std::to_string(attempt));
      std::string summary = box.dir() + "/summary";
      e2e::RunResult r = box.RunInState(
          {"--rlimit-stack", std::to_string(kib * 1024), "--capture", "1", "--summary", summary},
          {CHILD_HELPER, "bulk", std::to_string(n), "err", "e\n", "exit", "3"});
      ++runs;
      EXPECT_TRUE(r.Exited(3)) << r.Describe();
      EXPECT_EQ(r.err, "e\n");
      auto s = Summary(summary);
      EXPECT_EQ(s["fd1_bytes"], std::to_string(n));
      EXPECT_EQ(s["fd1_fnv"], testing_support::BulkHash(n));
    }
  }
  auto requests = box.collector.requests();
  ASSERT_EQ(requests.size(), runs);
  json event = json::parse(requests.back().body);
  EXPECT_EQ(event["user"]["id"], "srv-7");
  EXPECT_EQ(event["tags"]["version"], "1.0-1");
}

// A start that cannot half-fail: under a tight process or descriptor limit the command either
// runs whole, every byte and its own status, or is not started at all (status 1 and a
// report). Never started and then cut off by a thread or pipe that could not be made.
TEST(Limits, UnderATightProcessOrDescriptorLimitTheCommandRunsWholeOrNotAtAll) {
  E2E_REQUIRE_SANDBOX();
  E2E_SKIP_UNDER_EMULATION(
      "the emulator's own threads and descriptors count against the same limits, and it aborts "
      "when it cannot make them");
  ReportingSandbox box;
#ifdef SUPERVISOR_SANITIZED
  // The leak checker of a sanitized build needs a thread of its own at exit, which the
  // tightest limits refuse; it would fail runs that are otherwise right.
  box.SetEnv("ASAN_OPTIONS", "detect_leaks=0");
#endif
  constexpr size_t kBytes = 1 << 20;
  const std::string expected = testing_support::Bulk(kBytes);
  // A user of its own, since root is not held to RLIMIT_NPROC: it has no process yet, so the
  // limit counts the supervisor's own processes and threads. One per test process, as the
  // variants run this test side by side and the limit counts a user's processes everywhere.
  const std::string user = std::to_string(50000 + ::getpid() % 10000);
  struct Limit {
    const char* option;
    int low, high;
    std::vector<std::string> extra;
    // libcurl needs several descriptors of its own: under the lowest descriptor limits the
    // report cannot be sent, whatever the start did.
    bool report_expected;
  } limits[] = {
      {"--rlimit-nproc", 1, 8, {"--uid", user}, true},
      // The thread sanitizer's runtime holds descriptors of its own: its runs start only
      // above 16.
      {"--rlimit-nofile", 3, kSanitized ? 40 : 16, {}, false},
  };
  size_t reports = 0;
  for (const Limit& limit : limits) {
    // A build some user cannot run at all (a launcher's copy under a directory only root may
    // enter) says nothing of limits as that user.
    if (!limit.extra.empty()) {
      e2e::RunResult probe = box.RunInState(limit.extra, {CHILD_HELPER, "exit", "0"});
      if (!probe.Exited(0)) {
        std::printf("%s not tried: this build does not run as the user here: %s\n", limit.option,
                    probe.err.substr(0, 200).c_str());
        continue;
      }
    }
    // Runs that reached each checked outcome: a limit whose runs all failed before anything
    // of ours ran, or all started, would check nothing of the start.
    int whole = 0, not_started = 0;
    for (int value = limit.low; value <= limit.high; ++value) {
      SCOPED_TRACE(std::string(limit.option) + " " + std::to_string(value));
      std::vector<std::string> state = {limit.option, std::to_string(value)};
      state.insert(state.end(), limit.extra.begin(), limit.extra.end());
      e2e::RunResult r =
          box.RunInState(state, {CHILD_HELPER, "bulk", std::to_string(kBytes), "exit", "3"});
      // Below the lowest limit that allows a start at all, the loader, a launcher or the OS
      // release file at start-up fail before anything of ours runs, and say so. The
      // supervisor itself and this command write nothing on standard error.
      if (!r.err.empty() || r.out.find("no release info found") != std::string::npos) continue;
      if (r.Exited(1)) {
        EXPECT_EQ(r.out, "") << "started, then cut off";
        auto requests = box.collector.requests();
        if (!limit.report_expected && requests.size() == reports) continue;
        ASSERT_EQ(requests.size(), ++reports) << "no report of the failed start";
        std::string message = json::parse(requests.back().body)["message"];
        EXPECT_NE(message.find(" returned non-zero code 1, "), std::string::npos) << message;
        ++not_started;
      } else {
        EXPECT_TRUE(r.Exited(3)) << r.Describe();
        EXPECT_TRUE(r.out == expected) << r.out.size() << " of " << kBytes << " bytes";
        reports = box.collector.requests().size();
        ++whole;
      }
    }
    EXPECT_GT(whole, 0) << limit.option << ": no run started the command";
    EXPECT_GT(not_started, 0) << limit.option << ": no run was refused the start";
  }
}

}  // namespace
