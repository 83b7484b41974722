// Tests of the spawn: the PATH lookup, the steps, and what exec refuses.
#include "utils/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "utils/base/fd.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::AddScript;
using testing_support::EnvGuard;
using testing_support::NoChildrenLeft;
using testing_support::TempDir;
using utils::ErrorKind;

namespace fs = std::filesystem;

TEST(LookPathTest, FollowsTheSearchRules) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string a = dir.MakeDir("a"), b = dir.MakeDir("b"), c = dir.MakeDir("c");
  AddScript(dir, "a/tool", 0644);  // not executable: passed over
  AddScript(dir, "b/tool", 0755);
  AddScript(dir, "c/tool", 0755);
  dir.MakeDir("a/sub");  // a directory, executable bits and all: passed over
  AddScript(dir, "c/sub", 0755);
  // Mode 0601 gives the owner read and write but no execute bit, so this file is found only if the
  // lookup tests the mode bits for any execute bit, not whether the owner could run it.
  AddScript(dir, "c/other-x", 0601);  // any execute bit will do
  AddScript(dir, "c/noexec", 0644);

  struct Case {
    const char* what;
    std::string name;
    std::string path;
    std::string want;  // empty: not found
  };
  // Paths are passed in directly, so the PATH of the environment plays no part. In "a::c" the tool
  // in a is not executable, and the empty entry comes before c, hence "./tool" and not c's copy. A
  // wholly empty path has no entries at all, so it finds nothing even though the current directory
  // holds a tool.
  const Case cases[] = {
      {"first executable wins", "tool", a + ":" + b + ":" + c, b + "/tool"},
      {"order matters", "tool", c + ":" + b, c + "/tool"},
      {"directory passed over", "sub", a + ":" + c, c + "/sub"},
      {"other's execute bit", "other-x", c, c + "/other-x"},
      {"no executable anywhere", "noexec", a + ":" + c, ""},
      {"missing everywhere", "absent", a + ":" + b, ""},
      {"empty PATH", "tool", "", ""},
      {"empty entry is the current directory", "tool", a + "::" + c, "./tool"},
      {"trailing empty entry", "tool", a + ":", "./tool"},
  };
  // The current directory for the empty entries holds an executable "tool".
  std::string old_cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(b.c_str()), 0);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = utils::LookPath(tc.name, tc.path.c_str());
    if (tc.want.empty()) {
      EXPECT_EQ(r.error.kind(), ErrorKind::kNotFound);
    } else {
      EXPECT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(r.value, tc.want);
    }
  }
  // A null path stands for an unset PATH and must give the same not-found error as a failed
  // search. The full text is compared, quotes around the name included.
  auto unset = utils::LookPath("tool", nullptr);
  EXPECT_EQ(unset.error.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(unset.error.message(), "exec: \"tool\": executable file not found in $PATH");
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
}

TEST(PrepareTest, LooksUpBareNamesOnlyAndKeepsTheNameAsArgvZero) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tool = AddScript(dir, "bin/tool", 0755);
  EnvGuard env;
  // Prepare takes no path argument and reads PATH from the environment, so it has to be set before
  // the loop.
  env.Set("PATH", (dir.path() + "/bin").c_str());

  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> args;
    std::string file;
    std::string lookup_error;  // empty: none
  };
  // A name with a slash skips the lookup, so "/no/such/tool" gives no error here although it does
  // not exist. The empty name is passed through too, and is refused only at spawn, as the last
  // test shows.
  const Case cases[] = {
      {"bare name found along PATH", "tool", {"-x", ""}, tool, ""},
      {"relative path as it is", "./tool", {}, "./tool", ""},
      {"absolute path as it is, found or not", "/no/such/tool", {"a"}, "/no/such/tool", ""},
      {"empty name as it is", "", {}, "", ""},
      {"bare name found nowhere",
       "absent",
       {"a"},
       "",
       "exec: \"absent\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    utils::Program p = utils::Prepare(c.name, c.args);
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.lookup_error.message(), c.lookup_error);
    EXPECT_EQ(p.lookup_error.kind(),
              c.lookup_error.empty() ? ErrorKind::kNone : ErrorKind::kNotFound);
    // The expected argv starts with the name as given, not the file found: "tool" with {"-x", ""}
    // gives {"tool", "-x", ""}, the empty argument kept, while p.file is the full path. It stays
    // filled even when the lookup fails.
    std::vector<std::string> argv = {c.name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(p.argv, argv);
    EXPECT_EQ(utils::Argv(c.name, c.args), argv);
  }
}

// The child's setting, looked at from inside the child.
TEST(SpawnPlanTest, TheChildStartsAsPlanned) {
  auto [pipe, pipe_err] = utils::MakePipe();
  ASSERT_FALSE(pipe_err) << pipe_err.message();
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  utils::SpawnPlan plan;
  plan.OwnProcessGroup()
      .SetSigmask(mask)
      .OpenNull(STDIN_FILENO, O_RDONLY)
      .Dup2(pipe.write.get(), STDOUT_FILENO);
  auto [pid, err] = plan.Spawn(CHILD_HELPER, {"helper", "pgid", "stdin", "sigmask"});
  ASSERT_FALSE(err) << err.message();
  // The parent's write end must be closed after the spawn and before reading. While it stays open
  // the pipe never reaches end of file, and the loop below would block for good.
  pipe.write.reset();
  std::string out;
  char buf[512];
  for (;;) {
    auto [n, read_err] = utils::ReadSome(pipe.read.get(), buf, sizeof buf);
    ASSERT_FALSE(read_err) << read_err.message();
    if (n == 0) break;
    out.append(buf, n);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  // A group id equal to the pid means the child leads its own group. The closing newline keeps a
  // pid of 12 from matching a pgid of 123.
  EXPECT_THAT(out, HasSubstr("pid=" + std::to_string(pid) + " pgid=" + std::to_string(pid) + "\n"));
  EXPECT_THAT(out, HasSubstr("stdin=0\n"));
  // Signal n is bit n-1 of this hex mask: SIGUSR1 is 10 here, so bit 9, which is 0x200.
  EXPECT_THAT(out, HasSubstr("SigBlk:\t0000000000000200\n"));  // SIGUSR1 alone
}

TEST(SpawnPlanTest, KeepsTheFirstFailedStepAndStartsNothing) {
  utils::SpawnPlan plan;
  // No open descriptor is -1, so this step fails with EBADF, and the plan holds the error before
  // Spawn is called.
  plan.Dup2(-1, STDOUT_FILENO);
  ASSERT_TRUE(plan.error());
  EXPECT_EQ(plan.error().sys_errno(), EBADF);
  EXPECT_THAT(plan.error().message(), StartsWith("spawn setup: "));
  sigset_t none;
  sigemptyset(&none);
  plan.SetSigmask(none).OpenNull(STDIN_FILENO, O_RDONLY).OwnProcessGroup();
  EXPECT_EQ(plan.error().sys_errno(), EBADF);  // later steps neither fail nor clear it
  // The helper itself can be run, as the test above does, so only the kept error can stop this
  // spawn.
  auto [pid, err] = plan.Spawn(CHILD_HELPER, {"helper"});
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(err.sys_errno(), EBADF);
  EXPECT_EQ(err.message(), plan.error().message());
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(SpawnPlanTest, AFileThatCannotBeExecutedIsASpawnError) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* what;
    std::string file;
    ErrorKind kind;
    int sys_errno;
  };
  const Case cases[] = {
      {"missing", dir.path() + "/absent", ErrorKind::kNotFound, ENOENT},
      {"a directory", dir.MakeDir("dir"), ErrorKind::kOther, EACCES},
      {"not executable", AddScript(dir, "plain", 0644), ErrorKind::kOther, EACCES},
      // No shell is tried in its place.
      {"no interpreter line", dir.Write("script", "echo ran\n", 0755), ErrorKind::kOther, ENOEXEC},
      {"empty", dir.Write("empty", "", 0755), ErrorKind::kOther, ENOEXEC},
      {"an empty name", "", ErrorKind::kNotFound, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    utils::SpawnPlan plan;
    // The plan has no steps, so nothing but the file can make it fail. The exec failure comes back
    // as the returned error, with pid -1, not as a child's exit status.
    auto [pid, err] = plan.Spawn(c.file, {c.file});
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_EQ(err.sys_errno(), c.sys_errno);
    EXPECT_THAT(err.message(), StartsWith("fork/exec " + c.file + ": "));
  }
  // Checked once after all the cases, so a child left unreaped by any of them fails the test.
  EXPECT_TRUE(NoChildrenLeft());
}

}  // namespace
