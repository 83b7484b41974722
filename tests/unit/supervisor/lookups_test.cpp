// The production lookups behind getServerId and currentPackageAndVersion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "supervisor/hooks.h"
#include "supervisor/lookups.h"
#include "supervisor/main.h"
#include "support/env_guard.h"
#include "support/mem_fs.h"
#include "support/scoped_hook.h"
#include "utils/process/program_output.h"

namespace {

using testing_support::MemFs;
using testing_support::ScopedHook;
using utils::Error;
using utils::ErrorKind;

constexpr char kFirst[] = "/var/quorvalent/license.json";
constexpr char kSecond[] = "/var/quorvalent/license-free.json";

enum class Kind { kAbsent, kFile, kDirectory, kDenied, kReadFails };
struct Entry {
  Kind kind = Kind::kAbsent;
  std::string content;
};
Entry File(std::string content) { return {Kind::kFile, std::move(content)}; }

void Add(MemFs& fs, const std::string& path, const Entry& e) {
  switch (e.kind) {
    case Kind::kAbsent:
      break;
    case Kind::kFile:
      fs.AddFile(path, e.content);
      break;
    case Kind::kDirectory:
      fs.AddDirectory(path);
      break;
    case Kind::kDenied:
      fs.AddDenied(path);
      break;
    case Kind::kReadFails:
      fs.AddReadFailure(path, e.content);
      break;
  }
}

TEST(ServerIdTest, IdentityFiles) {
  const Entry good = File(R"({"id":"second-id"})");
  const std::vector<std::string> first_only = {kFirst};
  const std::vector<std::string> both = {kFirst, kSecond};
  struct Case {
    const char* what;
    Entry first, second;
    std::string want;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"neither exists", {}, {}, "UNKNOWN", both},
      {"only the second", {}, good, "second-id", both},
      {"both: the first wins", File(R"({"id":"first-id"})"), good, "first-id", first_only},
      {"first not readable by us", {Kind::kDenied, ""}, good, "second-id", both},
      {"both not readable by us", {Kind::kDenied, ""}, {Kind::kDenied, ""}, "UNKNOWN", both},
      // A first file that opens is never passed over.
      {"first empty", File(""), good, "UNKNOWN", first_only},
      {"first malformed", File("{\"id\":"), good, "UNKNOWN", first_only},
      {"first a directory", {Kind::kDirectory, ""}, good, "UNKNOWN", first_only},
      {"first fails while read", {Kind::kReadFails, "{\"id\":\"x"}, good, "UNKNOWN", first_only},
      {"no id member", File(R"({"name":"n"})"), {}, "", first_only},
      {"null id", File(R"({"id":null})"), {}, "", first_only},
      {"file holds null", File("null"), {}, "", first_only},
      {"upper-case member", File(R"({"ID":"upper"})"), {}, "upper", first_only},
      {"numeric id", File(R"({"id":42})"), {}, "UNKNOWN", first_only},
      {"trailing garbage", File("{\"id\":\"a\"}\n\x01 not json {{"), {}, "a", first_only},
      {"truncated object", File(R"({"id":"a")"), {}, "UNKNOWN", first_only},
      {"byte-order mark", File("\xEF\xBB\xBF{\"id\":\"a\"}"), {}, "UNKNOWN", first_only},
      {"invalid UTF-8 in the id",
       File("{\"id\":\"a\xFF\xC3(b\"}"),
       {},
       "a\xEF\xBF\xBD\xEF\xBF\xBD(b",
       first_only},
      {"surrogate-pair escape",
       File(R"({"id":"\ud83d\ude00-\u00e9"})"),
       {},
       "\xF0\x9F\x98\x80-\xC3\xA9",
       first_only},
      {"id with white space kept", File(R"({"id":" a b \n"})"), {}, " a b \n", first_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = std::make_shared<MemFs>();
    Add(*fs, kFirst, c.first);
    Add(*fs, kSecond, c.second);
    ScopedHook guard(supervisor::appFS, fs);
    EXPECT_EQ(supervisor::serverIdFromIdentityFile(), c.want);
    EXPECT_EQ(fs->opened(), c.opened);
    EXPECT_EQ(fs->open_count(), 0) << "a file was left open";
  }
}

TEST(ServerIdTest, UnboundFileSystem) {
  ScopedHook guard(supervisor::appFS, std::shared_ptr<utils::FileSystem>());
  EXPECT_EQ(supervisor::serverIdFromIdentityFile(), "UNKNOWN");
}

// Answers queries by "program package", records them, starts nothing. A query without an
// answer behaves as a package manager that is not installed.
class FakePackageManagers {
 public:
  std::map<std::string, std::pair<std::string, Error>> answers;
  std::vector<std::string> queries;

  utils::ExecCommandFn Factory() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string key = program + " " + (args.empty() ? "" : args.back());
      queries.push_back(key);
      auto it = answers.find(key);
      auto answer = it != answers.end()
                        ? it->second
                        : std::pair{std::string(), Error(ErrorKind::kNotFound, "not found")};
      return std::make_unique<Fixed>(answer.first, answer.second);
    };
  }

 private:
  class Fixed final : public utils::Outputter {
   public:
    Fixed(std::string out, Error err) : out_(std::move(out)), err_(std::move(err)) {}
    utils::Result<std::string> Output() override { return {out_, err_}; }

   private:
    std::string out_;
    Error err_;
  };
};

TEST(ProductPackageTest, FirstSuccessWins) {
  const Error exit1 = Error::Exit(1 << 8);
  const std::string rpm_fw = "rpm quorvalent-firewall", dpkg_fw = "dpkg-query quorvalent-firewall",
                    rpm_av = "rpm quorvex-antivirus", dpkg_av = "dpkg-query quorvex-antivirus";
  using Answers = std::map<std::string, std::pair<std::string, Error>>;
  struct Case {
    const char* what;
    Answers answers;
    std::pair<std::string, std::string> want;
    std::vector<std::string> queries;
  };
  const Case cases[] = {
      {"both installed",
       {{rpm_fw, {"4.1-2", {}}}, {rpm_av, {"9.9-9", {}}}},
       {"quorvalent-firewall", "4.1-2"},
       {rpm_fw}},
      {"only the antivirus, rpm without dpkg-query",
       {{rpm_fw, {"package quorvalent-firewall is not installed\n", exit1}},
        {rpm_av, {"3.0-1", {}}}},
       {"quorvex-antivirus", "3.0-1"},
       {rpm_fw, dpkg_fw, rpm_av}},
      {"known only to dpkg-query",
       {{rpm_fw, {"", exit1}}, {dpkg_fw, {"1:4.1~rc1", {}}}},
       {"quorvalent-firewall", "1:4.1~rc1"},
       {rpm_fw, dpkg_fw}},
      {"empty output is a success", {{rpm_fw, {"", {}}}}, {"quorvalent-firewall", ""}, {rpm_fw}},
      {"several lines kept whole",
       {{rpm_fw, {"4.1-2\n4.0-1\n", {}}}},
       {"quorvalent-firewall", "4.1-2\n4.0-1\n"},
       {rpm_fw}},
      {"output with a failure is dropped",
       {{rpm_fw, {"4.1-2", exit1}},
        {dpkg_fw, {"", exit1}},
        {rpm_av, {"", exit1}},
        {dpkg_av, {"2.2", {}}}},
       {"quorvex-antivirus", "2.2"},
       {rpm_fw, dpkg_fw, rpm_av, dpkg_av}},
      {"neither installed",
       {{rpm_fw, {"", exit1}},
        {dpkg_fw, {"", exit1}},
        {rpm_av, {"", exit1}},
        {dpkg_av, {"", exit1}}},
       {"", ""},
       {rpm_fw, dpkg_fw, rpm_av, dpkg_av}},
      {"no package manager", {}, {"", ""}, {rpm_fw, dpkg_fw, rpm_av, dpkg_av}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePackageManagers fake;
    fake.answers = c.answers;
    ScopedHook guard(utils::ExecCommand, fake.Factory());
    EXPECT_EQ(supervisor::installedProductPackage(), c.want);
    EXPECT_EQ(fake.queries, c.queries);
  }
}

// The real facility, with stand-in package managers first on PATH: the queries reach the
// programs word for word and in order.
TEST(ProductPackageTest, QueriesRealPrograms) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "lookups_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl, log = dir + "/log";
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\nprintf '%s|' " << name << " \"$@\" >>'" << log
                                    << "'\necho >>'" << log << "'\n"
                                    << body;
    ::chmod((dir + "/" + name).c_str(), 0755);
  };
  script("rpm", "echo 'not installed'; exit 1\n");
  script("dpkg-query",
         "echo noise >&2\n[ \"$3\" = quorvex-antivirus ] || exit 1\nprintf '1:2.0-1\\n'\n");

  std::pair<std::string, std::string> got;
  {
    testing_support::EnvGuard env;
    env.Set("PATH", dir.c_str());
    got = supervisor::installedProductPackage();
  }

  EXPECT_EQ(got.first, "quorvex-antivirus");
  EXPECT_EQ(got.second, "1:2.0-1\n");
  std::stringstream logged;
  logged << std::ifstream(log).rdbuf();
  EXPECT_EQ(logged.str(),
            "rpm|-q|--queryformat=%{VERSION}-%{RELEASE}|quorvalent-firewall|\n"
            "dpkg-query|--showformat=${Version}|--show|quorvalent-firewall|\n"
            "rpm|-q|--queryformat=%{VERSION}-%{RELEASE}|quorvex-antivirus|\n"
            "dpkg-query|--showformat=${Version}|--show|quorvex-antivirus|\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
