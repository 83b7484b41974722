// The OS release table is loaded before anything else happens; its one message, when no
// release file can be read, is the first thing the process writes.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::Sandbox;

// Compared with the whole of standard output, so the wording, the order of the two paths and the
// closing newline all count.
constexpr char kNoRelease[] =
    "no release info found in any of [/etc/os-release, /etc/system-release]\n";

TEST(OsRelease, WithNeitherFileTheLineComesFirst) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  box.Hide("/etc/os-release");
  box.Hide("/etc/system-release");
  e2e::RunResult r = box.Run({CHILD_HELPER, "out", "command output\n"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, std::string(kNoRelease) + "command output\n");

  // With no command to run the status is 1, yet the line still comes, and on standard output:
  // standard error stays empty.
  e2e::RunResult none = box.Run({});
  EXPECT_TRUE(none.Exited(1)) << none.Describe();
  EXPECT_EQ(none.out, kNoRelease);
  EXPECT_EQ(none.err, "");
}

TEST(OsRelease, EitherFileIsEnoughForSilence) {
  E2E_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    bool os_release, system_release;
  } cases[] = {{"os-release only", true, false}, {"system-release only", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sandbox for each case, so a file written or hidden for the first cannot decide the second.
    Sandbox box;
    if (c.os_release) {
      box.WriteFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    } else {
      box.Hide("/etc/os-release");
    }
    if (c.system_release) {
      box.WriteFile("/etc/system-release", "Fedora release 33 (Thirty Three)\n");
    } else {
      box.Hide("/etc/system-release");
    }
    e2e::RunResult r = box.Run({CHILD_HELPER, "out", "x"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, "x");
  }
}

TEST(OsRelease, AnUnreadableOsReleaseIsSilentAndSkipsTheFallback) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  // A directory can be opened for reading, but read() on it fails with EISDIR, even for root.
  box.MakeDirectory("/etc/os-release");
  // Had the fallback been tried, its absence would have brought the no-release line; output of
  // just "x" shows it was not.
  box.Hide("/etc/system-release");
  e2e::RunResult r = box.Run({CHILD_HELPER, "out", "x"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "x");
}

}  // namespace
