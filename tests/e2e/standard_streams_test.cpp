// The pass-through onto standard streams as parents really hand them over rather than as a
// shell does: non-blocking, behind a reader that is busy or stopped, or closed. Every byte
// reaches whoever reads, the waits for a reader take no processor time, and the supervisor's
// own descriptors are never taken for standard ones.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "support/patterns.h"
#include "utf8_reference.h"

namespace {

using e2e::kSanitized;
using e2e::ReportingSandbox;
using e2e::Sandbox;
using e2e::Summary;
using json = nlohmann::json;

// O_NONBLOCK belongs to the open file description, so a parent that set it on a pipe it
// shares hands it to the supervisor too: behind a reader busy for a second, write after write
// finds the pipe full and fails with EAGAIN. Every byte still arrives, on either stream.
TEST(StandardStreams, ANonBlockingOneBehindABusyReaderGetsEveryByte) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  const uint64_t n = 10 * 1024 * 1024;
  for (int fd : {1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    std::string summary = box.dir() + "/summary" + std::to_string(fd);
    std::string bulk = std::string(CHILD_HELPER) + " bulk " + std::to_string(n);
    if (fd == 2) bulk = "exec " + bulk + " 1>&2";
    e2e::RunResult r =
        box.RunInState({"--capture", std::to_string(fd), "--nonblock", std::to_string(fd),
                        "--read-delay", "1000", "--summary", summary},
                       {"/bin/sh", "-c", bulk});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    auto s = Summary(summary);
    std::string key = "fd" + std::to_string(fd);
    EXPECT_EQ(s[key + "_bytes"], std::to_string(n));
    EXPECT_EQ(s[key + "_fnv"], testing_support::BulkHash(n));
  }
  EXPECT_TRUE(box.collector.requests().empty());
}

// Behind a reader that has stopped, the supervisor waits for a non-blocking stream as it would
// for a blocking one: asleep. A pipe takes large pieces by reference, a socket plain writes,
// and each way has a wait of its own. The processor time of the supervisor and its command,
// for 2 MiB passed on behind a reader stopped for three seconds, is a few dozen milliseconds;
// waiting by trying again and again would spend those seconds.
TEST(StandardStreams, BehindAStoppedNonBlockingReaderTheWaitTakesNoProcessorTime) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  const uint64_t n = 2 * 1024 * 1024;
  for (const char* capture : {"--capture", "--capture-socket"}) {
    SCOPED_TRACE(capture);
    std::string summary = box.dir() + "/summary";
    e2e::RunResult r = box.RunInState(
        {capture, "1", "--nonblock", "1", "--read-delay", "3000", "--summary", summary},
        {CHILD_HELPER, "bulk", std::to_string(n)});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    auto s = Summary(summary);
    EXPECT_EQ(s["fd1_bytes"], std::to_string(n));
    EXPECT_EQ(s["fd1_fnv"], testing_support::BulkHash(n));
    ASSERT_FALSE(s["cpu_ms"].empty());
    // A sanitizer's instrumentation takes longer over the same work (about 90 ms under the
    // address sanitizer), and so does user-mode emulation (348 ms seen on a loaded machine);
    // waiting by trying again would spend the whole three seconds all the same.
    const long bound = kSanitized ? 600 : e2e::UnderEmulation() ? 1000 : 300;
    EXPECT_LT(std::stol(s["cpu_ms"]), bound) << "milliseconds of processor time";
  }
}

// Started with descriptors 0, 1 or 2 closed, as cron, daemons and a shell's ">&-" start
// programs. The supervisor's own first descriptors would take those numbers, and a pipe or
// socket of ours there would be taken for a standard stream: the command's output wired to
// the wrong end, or written into our own pipes. Whatever is closed, the command's output
// still goes where the supervisor's would (nowhere for a closed one), and the report's copy
// of it is whole.
TEST(StandardStreams, ClosedOnesAreNotTakenForOurs) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  const std::string bulk = testing_support::Bulk(100000);
  const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
  size_t reports = 0;
  for (const std::vector<int>& closed : closings) {
    std::vector<std::string> state;
    std::string name = "closed:";
    for (int fd : closed) {
      state.insert(state.end(), {"--close", std::to_string(fd)});
      name += " " + std::to_string(fd);
    }
    SCOPED_TRACE(name);
    auto is_closed = [&](int fd) {
      return std::find(closed.begin(), closed.end(), fd) != closed.end();
    };
    // Two writes to standard error, apart: a stream the supervisor could not pass on would be
    // closed after the first, and the second would end the command by SIGPIPE.
    e2e::RunResult r = box.RunInState(state, {CHILD_HELPER, "out", "o\n", "bulk", "100000", "err",
                                              "e\n", "sleep", "100", "err", "f\n", "exit", "3"});
    EXPECT_TRUE(r.Exited(3)) << r.Describe().substr(0, 500);
    EXPECT_TRUE(r.out == (is_closed(1) ? "" : "o\n" + bulk))
        << r.out.size() << " bytes on standard output";
    EXPECT_EQ(r.err, is_closed(2) ? "" : "e\nf\n");
    auto requests = box.collector.requests();
    ASSERT_EQ(requests.size(), ++reports);
    std::string message = json::parse(requests.back().body)["message"];
    const std::string head = "returned non-zero code 3, \n\t\tStdout: ";
    size_t at = message.find(head);
    if (at == std::string::npos) {
      ADD_FAILURE() << "not the report of the command's status 3: " << message.substr(0, 300);
      continue;
    }
    EXPECT_TRUE(message.substr(at + head.size()) ==
                fuzz_reference::ReplaceInvalidUtf8("o\n" + bulk + ",\n\t\tStderr: e\nf\n\n"))
        << "the report's copy of the output is not whole";
  }
}

}  // namespace
