// Tests of the package version query: rpm first, then dpkg-query.
#include "packages/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/scoped_hook.h"
#include "utils/process/program_output.h"

namespace {

using testing::ElementsAre;
using utils::Error;
using utils::ErrorKind;

struct Answer {
  std::string out;
  Error err;
};

// Stands in for the package managers: answers by program name, records every query made,
// starts nothing. A program without an answer is not installed.
class FakePrograms {
 public:
  std::map<std::string, Answer> answers;
  std::vector<std::string> queries;

  utils::ExecCommandFn Factory() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string q = program;
      for (const auto& a : args) q += " " + a;
      queries.push_back(q);
      auto it = answers.find(program);
      Answer a =
          it != answers.end()
              ? it->second
              : Answer{"", Error(ErrorKind::kNotFound, "exec: \"" + program + "\": not found")};
      return std::make_unique<Fixed>(std::move(a));
    };
  }

 private:
  class Fixed final : public utils::Outputter {
   public:
    explicit Fixed(Answer a) : a_(std::move(a)) {}
    utils::Result<std::string> Output() override { return {a_.out, a_.err}; }

   private:
    Answer a_;
  };
};

const std::string kRpmQuery = "rpm -q --queryformat=%{VERSION}-%{RELEASE} pkg";
const std::string kDpkgQuery = "dpkg-query --showformat=${Version} --show pkg";

TEST(VersionTest, RpmFirstThenDpkgQuery) {
  const Error exit1 = Error::Exit(1 << 8);
  struct Case {
    const char* what;
    std::map<std::string, Answer> answers;
    std::vector<std::string> queries;
    std::string want;
    ErrorKind want_error;
  };
  const Case cases[] = {
      {"rpm knows it",
       {{"rpm", {"1.2-3", {}}}, {"dpkg-query", {"9", {}}}},
       {kRpmQuery},
       "1.2-3",
       ErrorKind::kNone},
      {"rpm answers empty", {{"rpm", {"", {}}}}, {kRpmQuery}, "", ErrorKind::kNone},
      {"several lines kept whole",
       {{"rpm", {" 1.0-1\n2.0-1\n", {}}}},
       {kRpmQuery},
       " 1.0-1\n2.0-1\n",
       ErrorKind::kNone},
      {"rpm does not know it",
       {{"rpm", {"", exit1}}, {"dpkg-query", {"1:2.3-4", {}}}},
       {kRpmQuery, kDpkgQuery},
       "1:2.3-4",
       ErrorKind::kNone},
      {"rpm prints, then fails",
       {{"rpm", {"1.0-1", exit1}}, {"dpkg-query", {"2.0", {}}}},
       {kRpmQuery, kDpkgQuery},
       "2.0",
       ErrorKind::kNone},
      {"no rpm", {{"dpkg-query", {"2.0", {}}}}, {kRpmQuery, kDpkgQuery}, "2.0", ErrorKind::kNone},
      {"neither knows it",
       {{"rpm", {"", exit1}}, {"dpkg-query", {"no packages found", exit1}}},
       {kRpmQuery, kDpkgQuery},
       "",
       ErrorKind::kExit},
      {"neither installed", {}, {kRpmQuery, kDpkgQuery}, "", ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrograms fake;
    fake.answers = c.answers;
    testing_support::ScopedHook guard(utils::ExecCommand, fake.Factory());
    auto r = packages::Version("pkg");
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(r.error.kind(), c.want_error) << r.error.message();
    EXPECT_EQ(fake.queries, c.queries);
  }
}

// The second query's error is the one returned; the first one's is dropped.
TEST(VersionTest, ReturnsDpkgQuerysError) {
  FakePrograms fake;
  fake.answers["rpm"] = {"", Error(ErrorKind::kOther, "rpm broke")};
  fake.answers["dpkg-query"] = {"", Error(ErrorKind::kOther, "dpkg-query broke")};
  testing_support::ScopedHook guard(utils::ExecCommand, fake.Factory());
  EXPECT_EQ(packages::Version("pkg").error.message(), "dpkg-query broke");
}

}  // namespace
