// The supervisor in a memory cgroup smaller than its command's output, as systemd's
// MemoryMax= or a container sets one, alone or with others that share it, also when the limit
// is lowered while they run. Past the limit allocation does not fail: the kernel's OOM killer
// ends the process that holds the most. The copy of the output for the report keeps a
// report's worth of each stream whatever the output's size, so nothing is killed, every byte
// passes and each report carries the output's beginning and end.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "support/memory_cgroup.h"
#include "support/patterns.h"

namespace {

using e2e::Collector;
using e2e::kDsnFile;
using e2e::kSanitized;
using e2e::ReportingSandbox;
using e2e::Sandbox;
using e2e::StdoutIsCut;
using e2e::Summary;
using e2e::WaitUntil;
using json = nlohmann::json;
using std::chrono::seconds;
using testing_support::MemoryCgroup;

bool WriteTo(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// One supervisor in a cgroup far smaller than the output. With a copy of the whole output the
// OOM killer ended the supervisor (status 137, 62 of 200 MB passed on, the command dead of
// SIGPIPE); from the tightest limit the README names up nothing is killed, every byte passes
// and the report carries the output's beginning and end.
TEST(MemoryCgroup, SmallerThanTheOutputNothingIsKilledAndTheReportArrives) {
  E2E_REQUIRE_SANDBOX();
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory is charged to the cgroup too";
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t limit;
    uint64_t n;  // bytes written, well beyond what the limit could hold
  } cases[] = {
      {16 * kMiB, 200 * 1000 * 1000},
      {24 * kMiB, 200 * 1000 * 1000},
      {64 * kMiB, 400 * 1000 * 1000},
  };
  const std::string line = "2026-12-15 12:00:00 scan: /var/lib/x OK\n";
  const std::string hex = e2e::Hex(line);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit / kMiB) + " MiB");
    std::string why;
    MemoryCgroup cgroup(c.limit, &why);
    if (cgroup.dir().empty()) E2E_UNAVAILABLE(why);
    ReportingSandbox box;
    Collector& collector = box.collector;
    const std::string hash = testing_support::FillHash(c.n, line);
    for (int code : {0, 3}) {
      SCOPED_TRACE(code);
      std::string summary = box.dir() + "/summary";
      e2e::RunResult r =
          box.RunInState({"--cgroup", cgroup.dir(), "--capture", "1", "--summary", summary},
                         {CHILD_HELPER, "fill", std::to_string(c.n), hex, "err", "e\n", "exit",
                          std::to_string(code)});
      EXPECT_TRUE(r.Exited(code)) << r.Describe();
      EXPECT_EQ(r.err, "e\n");
      auto s = Summary(summary);
      EXPECT_EQ(s["fd1_bytes"], std::to_string(c.n));
      EXPECT_EQ(s["fd1_fnv"], hash);
    }
    EXPECT_EQ(cgroup.OomKills(), 0);
    // Only the failure is reported, with the beginning and the end of standard output.
    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(StdoutIsCut(json::parse(requests[0].body)["message"], 3, line, c.n, "e\n"));
  }
}

// Jobs that run at the same time under one service, each under a supervisor of its own, in
// one memory cgroup: each supervisor with a sandbox of its own (an overlay serves one mount
// at a time), all reporting to one collector.
class Jobs {
 public:
  Jobs(const MemoryCgroup& cgroup, size_t n) : cgroup_(cgroup), jobs_(n) {
    for (Job& job : jobs_) {
      job.box = std::make_unique<Sandbox>();
      job.box->WriteFile(kDsnFile, collector_.Dsn());
      job.summary = job.box->dir() + "/summary";
    }
  }
  // A directory the jobs' commands and the test share.
  std::string dir() const { return jobs_[0].box->dir(); }
  void Start(size_t i, const std::vector<std::string>& command) {
    jobs_[i].p = jobs_[i].box->StartInState(
        {"--cgroup", cgroup_.dir(), "--capture", "1", "--summary", jobs_[i].summary}, command);
  }
  // Waits for every job, then checks that each exited with code, passed on n bytes of line
  // over and over, and sent a report that carries a beginning of them.
  void Check(int code, uint64_t n, const std::string& line) {
    const std::string hash = testing_support::FillHash(n, line);
    for (size_t i = 0; i < jobs_.size(); ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      e2e::RunResult r = jobs_[i].p->Wait();
      EXPECT_TRUE(r.Exited(code)) << r.Describe();
      auto s = Summary(jobs_[i].summary);
      EXPECT_EQ(s["fd1_bytes"], std::to_string(n));
      EXPECT_EQ(s["fd1_fnv"], hash);
    }
    auto requests = collector_.requests();
    EXPECT_EQ(requests.size(), jobs_.size());
    for (const auto& request : requests) {
      EXPECT_TRUE(StdoutIsCut(json::parse(request.body)["message"], code, line, n, ""));
    }
  }

 private:
  struct Job {
    std::unique_ptr<Sandbox> box;
    std::string summary;
    std::unique_ptr<e2e::Process> p;
  };
  const MemoryCgroup& cgroup_;
  Collector collector_;
  std::vector<Job> jobs_;
};

// Skips a test whose supervisors share a small memory cgroup where more than the supervisors
// themselves would be charged to it.
#define SKIP_WHERE_JOBS_DO_NOT_FIT_A_SMALL_CGROUP()                                               \
  do {                                                                                            \
    if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory is charged to the cgroup too"; \
    E2E_SKIP_UNDER_EMULATION(                                                                     \
        "each supervisor's emulator charges tens of MiB of its own to the cgroup, more than "     \
        "several of them leave room for in a small one");                                         \
  } while (0)

// Several supervisors in one memory cgroup, as jobs under one service's MemoryMax= run, each
// command writing more than the whole cgroup holds (with copies that grew with the output,
// four supervisors in 512 MiB once exited 137 1 137 1): no OOM kill, each exits with its
// command's status, passes every byte on and reports.
TEST(MemoryCgroup, SeveralSupervisorsInOneStayWithinItTogether) {
  E2E_REQUIRE_SANDBOX();
  SKIP_WHERE_JOBS_DO_NOT_FIT_A_SMALL_CGROUP();
  const uint64_t n = 150 * 1000 * 1000;
  const std::string line = "2026-12-15 12:00:00 scan: /var/lib/x OK\n";
  for (size_t count : {4, 8}) {
    SCOPED_TRACE(std::to_string(count) + " supervisors");
    std::string why;
    MemoryCgroup cgroup(128 << 20, &why);
    if (cgroup.dir().empty()) E2E_UNAVAILABLE(why);
    Jobs jobs(cgroup, count);
    for (size_t i = 0; i < count; ++i) {
      jobs.Start(i, {CHILD_HELPER, "fill", std::to_string(n), e2e::Hex(line), "exit", "1"});
    }
    jobs.Check(1, n, line);
    EXPECT_EQ(cgroup.OomKills(), 0);
  }
}

// The limit lowered while the supervisors run, to just above what the cgroup holds: their
// copies no longer grow, so nothing is killed (copies that grew with the output took 16 to
// 44 MiB each past such a limit, and the OOM killer ended them).
TEST(MemoryCgroup, ALimitLoweredWhileSupervisorsRunKillsNothing) {
  E2E_REQUIRE_SANDBOX();
  SKIP_WHERE_JOBS_DO_NOT_FIT_A_SMALL_CGROUP();
  const uint64_t first = 16 * 1000 * 1000, then = 120 * 1000 * 1000;
  const std::string line = "2026-12-15 12:00:00 scan: /var/lib/x OK\n";
  const size_t count = 4;
  std::string why;
  MemoryCgroup cgroup(128 << 20, &why);
  if (cgroup.dir().empty()) E2E_UNAVAILABLE(why);
  Jobs jobs(cgroup, count);
  const std::string go = jobs.dir() + "/go";
  for (size_t i = 0; i < count; ++i) {
    // The first part of the output, then a pause while the limit is lowered, then the rest.
    std::string ready = jobs.dir() + "/ready" + std::to_string(i);
    std::string fill = std::string(CHILD_HELPER) + " fill ";
    jobs.Start(i, {"/bin/sh", "-c",
                   fill + std::to_string(first) + " " + e2e::Hex(line) + " && : >" + ready +
                       " && " + CHILD_HELPER + " waitfile " + go + " && " + fill +
                       std::to_string(then) + " " + e2e::Hex(line) + "; exit 1"});
  }
  for (size_t i = 0; i < count; ++i) {
    std::string ready = jobs.dir() + "/ready" + std::to_string(i);
    ASSERT_TRUE(WaitUntil([&] { return ::access(ready.c_str(), F_OK) == 0; }, seconds(60)));
  }
  // What the supervisors hold now, their copies and the rest, and 4 MiB: enough for the
  // commands to go on (each starts a program again) and for the reports. (A version 1 limit
  // cannot be set below the usage, and a version 2 one there would make the OOM killer strike
  // at once.) The usage may move between the reading and the write: a few tries.
  bool lowered = false;
  for (int i = 0; i < 5 && !lowered; ++i) lowered = cgroup.SetLimit(cgroup.Usage() + (4 << 20));
  ASSERT_TRUE(lowered);
  ASSERT_TRUE(WriteTo(go, ""));
  jobs.Check(1, first + then, line);
  EXPECT_EQ(cgroup.OomKills(), 0);
}

}  // namespace
