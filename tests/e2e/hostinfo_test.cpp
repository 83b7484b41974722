// The host lookups behind the report: the server identity and the installed product package,
// looked up before the command starts, in every run; package managers that hang or write
// without end; and whatever a host holds at the fixed paths read at every start (a FIFO, a
// link to an endless device, a huge file), none of which holds the start back or fills the
// supervisor's memory.
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "harness.h"

namespace {

using e2e::kConfigFile;
using e2e::kDsnFile;
using e2e::kLicense;
using e2e::kLicenseFree;
using e2e::kSanitized;
using e2e::ReportingSandbox;
using e2e::Sandbox;
using e2e::Summary;
using json = nlohmann::json;
using std::chrono::seconds;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostInfo, PackageQueriesRunInOrderBeforeTheCommandAlsoWithReportingOff) {
  E2E_REQUIRE_SANDBOX();
  for (bool reporting : {true, false}) {
    SCOPED_TRACE(reporting ? "reporting on" : "reporting off");
    Sandbox box;
    if (!reporting) {
      box.WriteFile(e2e::kConfigFile, "ERROR_REPORTING:\n  enable: no\n");
    }
    std::string log = box.dir() + "/log";
    box.FakeProgram("rpm", "echo \"rpm $*\" >> " + log + "\nexit 1\n");
    box.FakeProgram("dpkg-query", "echo \"dpkg-query $*\" >> " + log + "\nexit 1\n");
    e2e::RunResult r = box.Run({"/bin/sh", "-c", "echo command >> " + log});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(ReadAll(log),
              "rpm -q --queryformat=%{VERSION}-%{RELEASE} quorvalent-firewall\n"
              "dpkg-query --showformat=${Version} --show quorvalent-firewall\n"
              "rpm -q --queryformat=%{VERSION}-%{RELEASE} quorvex-antivirus\n"
              "dpkg-query --showformat=${Version} --show quorvex-antivirus\n"
              "command\n");
  }
}

struct IdentityCase {
  const char* name;
  const char* license;       // nullptr: absent
  const char* license_free;  // nullptr: absent
  const char* rpm;           // the fake rpm's script
  const char* dpkg;          // the fake dpkg-query's script
  std::string id, package, version;
};

TEST(HostInfo, TheEventNamesTheServerAndTheProductPackage) {
  E2E_REQUIRE_SANDBOX();
  const IdentityCase cases[] = {
      {"both files, firewall by rpm", R"({"id":"main-id"})", R"({"id":"free-id"})",
       "[ \"$3\" = quorvalent-firewall ] && printf '2.0-1' && exit 0\nexit 1\n", "exit 1\n",
       "main-id", "quorvalent-firewall", "2.0-1"},
      {"only the free file, antivirus by dpkg", nullptr, R"({"ID":"free-id"} trailing)", "exit 1\n",
       "[ \"$3\" = quorvex-antivirus ] && printf '9.9\\nsecond line' && exit 0\nexit 1\n",
       "free-id", "quorvex-antivirus", "9.9\nsecond line"},
      {"broken first file, nothing installed", "{\"id\":", R"({"id":"free-id"})", "exit 1\n",
       "exit 1\n", "UNKNOWN", "", ""},
      {"no identity at all, output on failure dropped", nullptr, nullptr,
       "printf 'noise'; exit 1\n", "printf 'noise' >&2; exit 1\n", "UNKNOWN", "", ""},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReportingSandbox box;
    if (c.license) box.WriteFile(kLicense, c.license);
    if (c.license_free) box.WriteFile(kLicenseFree, c.license_free);
    box.FakeProgram("rpm", c.rpm);
    box.FakeProgram("dpkg-query", c.dpkg);
    e2e::RunResult r = box.Run({CHILD_HELPER, "exit", "1"});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto requests = box.collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    json event = json::parse(requests[0].body);
    EXPECT_EQ(event["user"]["id"], c.id);
    EXPECT_EQ(event["tags"]["name"], c.package);
    EXPECT_EQ(event["tags"]["version"], c.version);
  }
}

// A package manager that hangs (on a locked database, say) holds the command's start back by
// the queries' bound of 10 seconds and no longer: the hung query is killed at the bound and
// counts as not having found the package, and the next ones run.
TEST(HostInfo, AHangingPackageQueryHoldsTheStartBackByItsBoundAlone) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  const std::string hung = box.dir() + "/hung";
  box.FakeProgram("rpm", "[ -e " + hung + " ] && exit 1\n: > " + hung + "\nexec sleep 100\n");
  box.FakeProgram("dpkg-query",
                  "[ \"$3\" = quorvex-antivirus ] && printf '9.1' && exit 0\nexit 1\n");
  e2e::RunResult r = box.Run({CHILD_HELPER, "exit", "3"});
  EXPECT_TRUE(r.Exited(3)) << r.Describe();
  // The bound, with room for a loaded machine: a tenfold bound would take the sleep's 100 s.
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(9500));
  EXPECT_LE(r.elapsed, std::chrono::seconds(16));
  auto requests = box.collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  json event = json::parse(requests[0].body);
  EXPECT_EQ(event["tags"]["name"], "quorvex-antivirus");
  EXPECT_EQ(event["tags"]["version"], "9.1");
}

// A package manager that writes without end (a broken wrapper, say) is killed at the queries'
// bound of 64 KiB of output: the start is not held back until the time bound, the output is
// not gathered in memory, and the package counts as not found.
TEST(HostInfo, APackageQueryThatWritesWithoutEndIsKilledAtItsOutputBound) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  box.FakeProgram("dpkg-query", "exec cat /dev/zero\n");
  std::string summary = box.dir() + "/summary";
  e2e::RunResult r = box.RunInState({"--summary", summary}, {CHILD_HELPER, "exit", "4"});
  EXPECT_TRUE(r.Exited(4)) << r.Describe();
  // Both queries are ended at once, long before their 10-second bound.
  EXPECT_LT(r.elapsed, seconds(5));
  long peak_kib = std::stol(Summary(summary)["maxrss_kib"]);
  EXPECT_LT(peak_kib, (kSanitized ? 512 : 64) * 1024);
  auto requests = box.collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  json event = json::parse(requests[0].body);
  EXPECT_EQ(event["tags"]["name"], "");
  EXPECT_EQ(event["tags"]["version"], "");
}

// A host may hold anything at the fixed paths: a FIFO nobody writes (an open for reading
// would wait for ever), a link to /dev/zero (endless), a sparse file of 1 GiB. Each counts as
// a file that cannot be opened, as a missing one would: no wait, no memory spent on it, and
// the outcome the missing file has (the built-in DSN, the configuration's stop before the
// command, the next OS release file).
TEST(HostInfo, FixedPathFilesThatAreNotRegularOrTooLargeCountAsUnopenable) {
  E2E_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> lay;
    int code;
    std::string out;
  } cases[] = {
      {"FIFO as the DSN file", [](Sandbox& b) { b.MakeFifo(kDsnFile); }, 0, "o\n"},
      {"DSN file linked to /dev/zero", [](Sandbox& b) { b.MakeSymlink(kDsnFile, "/dev/zero"); }, 0,
       "o\n"},
      {"sparse 1 GiB DSN file", [](Sandbox& b) { b.MakeSparseFile(kDsnFile, off_t{1} << 30); }, 0,
       "o\n"},
      {"FIFO as the configuration", [](Sandbox& b) { b.MakeFifo(kConfigFile); }, 1, ""},
      {"FIFO as the OS release file",
       [](Sandbox& b) {
         b.MakeFifo("/etc/os-release");
         b.Hide("/etc/system-release");
       },
       0, "no release info found in any of [/etc/os-release, /etc/system-release]\no\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    c.lay(box);
    std::string summary = box.dir() + "/summary";
    e2e::RunResult r =
        box.RunInState({"--summary", summary}, {CHILD_HELPER, "out", "o\n", "exit", "0"});
    EXPECT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_LT(r.elapsed, seconds(5));
    EXPECT_LT(std::stol(Summary(summary)["maxrss_kib"]), (kSanitized ? 512 : 64) * 1024);
  }
}

// The identity record that is not a regular file counts as unopenable too, and so the free
// edition's record names the server.
TEST(HostInfo, AnIdentityRecordThatIsNotARegularFileFallsBackToTheFreeOne) {
  E2E_REQUIRE_SANDBOX();
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    ReportingSandbox box;
    if (fifo) {
      box.MakeFifo(kLicense);
    } else {
      box.MakeSymlink(kLicense, "/dev/zero");
    }
    box.WriteFile(kLicenseFree, R"({"id": "free-id"})");
    e2e::RunResult r = box.Run({CHILD_HELPER, "exit", "5"});
    EXPECT_TRUE(r.Exited(5)) << r.Describe();
    EXPECT_LT(r.elapsed, seconds(5));
    auto requests = box.collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body)["user"]["id"], "free-id");
  }
}

// Builds the two product packages with the real tools, as a vendor would ship them.
class RealPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg", "/usr/bin/dpkg-query",
                             "/usr/bin/rpm", "/usr/bin/rpmbuild"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    char tmpl[] = "/tmp/supervisor-pkgs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/deb/DEBIAN");
    std::ofstream(dir_ + "/deb/DEBIAN/control")
        << "Package: quorvex-antivirus\nVersion: 7.3.1-2\nArchitecture: all\n"
           "Maintainer: Test <test@example.com>\nDescription: test package\n";
    ASSERT_EQ(Shell("dpkg-deb --build " + dir_ + "/deb " + dir_ + "/av.deb"), 0);
    std::ofstream(dir_ + "/fw.spec")
        << "Name: quorvalent-firewall\nVersion: 5.0.2\nRelease: 9\nSummary: test\n"
           "License: none\nBuildArch: noarch\n%description\ntest package\n%files\n";
    ASSERT_EQ(Shell("HOME=" + dir_ + " rpmbuild -bb --define '_topdir " + dir_ + "/rpmbuild' " +
                    dir_ + "/fw.spec"),
              0);
    rpm_ = dir_ + "/rpmbuild/RPMS/noarch/quorvalent-firewall-5.0.2-9.noarch.rpm";
    ASSERT_TRUE(fs::exists(rpm_));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static int Shell(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
  }

  std::string dir_, rpm_;
};

TEST_F(RealPackages, TheTagsCarryWhatTheHostsPackageManagersReport) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  box.UseRealPackageManagers();
  // The rpm database lives under HOME: a fresh one for this test.
  fs::create_directories(box.dir() + "/home");
  box.SetEnv("HOME", box.dir() + "/home");

  // /var is overlaid, so dpkg's database changes stay in the sandbox.
  e2e::RunResult installed = box.RunProgram({"/usr/bin/dpkg", "-i", dir_ + "/av.deb"});
  ASSERT_TRUE(installed.Exited(0)) << installed.Describe();
  e2e::RunResult r = box.Run({CHILD_HELPER, "exit", "6"});
  ASSERT_TRUE(r.Exited(6)) << r.Describe();

  installed = box.RunProgram({"/usr/bin/rpm", "-i", "--nodeps", rpm_});
  ASSERT_TRUE(installed.Exited(0)) << installed.Describe();
  r = box.Run({CHILD_HELPER, "exit", "6"});
  ASSERT_TRUE(r.Exited(6)) << r.Describe();

  auto requests = box.collector.requests();
  ASSERT_EQ(requests.size(), 2u);
  json first = json::parse(requests[0].body), second = json::parse(requests[1].body);
  EXPECT_EQ(first["tags"]["name"], "quorvex-antivirus");
  EXPECT_EQ(first["tags"]["version"], "7.3.1-2");
  EXPECT_EQ(second["tags"]["name"], "quorvalent-firewall");
  EXPECT_EQ(second["tags"]["version"], "5.0.2-9");
}

}  // namespace
