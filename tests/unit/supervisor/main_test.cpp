// Tests of the entry sequence through its hooks.
#include "supervisor/main.h"
#include "supervisor/hooks.h"

#include <gtest/gtest.h>

#include <regex>

#include "supervisor/build_config.h"
#include "supervisor/subprocess.h"
#include "support/mem_fs.h"
#include "support/scoped_hook.h"
#include "support/string_writer.h"

// Outside the supervisor's namespace: its hooks named stdout and stderr would shadow the C
// streams that gtest's macros use.
namespace {

using supervisor::appFS;
using supervisor::currentPackageAndVersion;
using supervisor::FatalConfigLine;
using supervisor::getServerId;
using supervisor::kConfigPath;
using supervisor::kDefaultDsn;
using supervisor::kDsnPath;
using supervisor::Main;
using supervisor::osExit;
using supervisor::readConfig;
using supervisor::ReadDsnFile;
using supervisor::ResolveDsn;
using testing_support::MemFs;
using testing_support::ScopedHook;

// Checks how the DSN is chosen and read, then runs Main end to end with its hooks replaced. The
// small tests call ResolveDsn, ReadDsnFile and FatalConfigLine directly, with a MemFs behind appFS
// where a file is read. The EntrySequence fixture has its hooks append to calls_, so that the
// order of the lookups can be compared as one list. The commands given to Main are real shell
// runs, whose output ends up in out_ and err_ and whose exit code comes back through the osExit
// hook.
TEST(ResolveDsn, FollowsTheSwitchThenTheOverrideThenTheFile) {
  struct Case {
    bool enabled;
    std::string override_dsn, file_dsn, want;
  } cases[] = {
      {false, "https://o@h/1", "https://f@h/2", ""},
      {false, "", "https://f@h/2", ""},
      {true, "https://o@h/1", "https://f@h/2", "https://o@h/1"},
      {true, "", "https://f@h/2", "https://f@h/2"},
      {true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_dsn + " | " + c.file_dsn);
    // A false switch wins even over a set override. An empty override counts as unset and lets the
    // file's value through, and with both empty the result stays empty.
    EXPECT_EQ(ResolveDsn(c.enabled, c.override_dsn, c.file_dsn), c.want);
  }
}

TEST(ReadDsnFile, TakesTheWholeContentOrTheDefault) {
  auto fs = std::make_shared<MemFs>();
  ScopedHook hook(appFS, fs);
  EXPECT_EQ(ReadDsnFile(), kDefaultDsn);  // missing

  fs->AddFile(kDsnPath, " https://k@h/1\n");
  EXPECT_EQ(ReadDsnFile(), " https://k@h/1\n");  // untrimmed

  // An empty file still counts as content: the result is an empty string, not kDefaultDsn, which
  // is kept for a file that cannot be opened.
  fs->AddFile(kDsnPath, "");
  EXPECT_EQ(ReadDsnFile(), "");

  fs->AddReadFailure(kDsnPath, "https://k@h");
  EXPECT_EQ(ReadDsnFile(), "https://k@h");  // what came before the failure

  fs->AddDenied(kDsnPath);
  EXPECT_EQ(ReadDsnFile(), kDefaultDsn);
  EXPECT_EQ(fs->open_count(), 0);
}

TEST(FatalConfigLine, HasTheStandardDateAndTimePrefix) {
  EXPECT_TRUE(std::regex_match(FatalConfigLine(),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config is empty\n)")))
      << FatalConfigLine();
}

// The entry sequence with every outside effect replaced. osExit ends the sequence by
// throwing, standing in for a process exit that does not return.
class EntrySequence : public ::testing::Test {
 protected:
  // Not derived from std::exception, so a handler for that type between osExit and RunMain would
  // not swallow it.
  struct Exited {
    int code;
  };

  int RunMain(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which is taken by value and not resized, so they
    // stay valid and writable for the whole call.
    for (auto& a : args) argv.push_back(a.data());
    try {
      Main(static_cast<int>(argv.size()), argv.data());
    } catch (const Exited& e) {
      return e.code;
    }
    ADD_FAILURE() << "Main returned without exiting";
    return -1;
  }

  // The hooks below capture this object or point at these members. Members are destroyed in
  // reverse order, so keep the hooks declared last: they then go before what they refer to.
  std::shared_ptr<MemFs> fs_ = std::make_shared<MemFs>();
  std::vector<std::string> calls_;
  testing_support::StringWriter out_, err_;
  agent::Config config_ = agent::defaultConfig;

  ScopedHook<decltype(appFS)> fs_hook_{appFS, fs_};
  ScopedHook<decltype(osExit)> exit_hook_{osExit, [](int code) { throw Exited{code}; }};
  ScopedHook<decltype(readConfig)> config_hook_{
      readConfig, [this](const std::string& path) -> utils::Result<agent::Config> {
        calls_.push_back("readConfig " + path);
        // config_ is read when Main asks for it, so a test can change it right up to RunMain. The
        // empty second part means no error.
        return {config_, {}};
      }};
  ScopedHook<decltype(getServerId)> id_hook_{getServerId, [this] {
                                               calls_.push_back("getServerId");
                                               return std::string("srv");
                                             }};
  ScopedHook<decltype(currentPackageAndVersion)> pkg_hook_{
      currentPackageAndVersion, [this] {
        calls_.push_back("currentPackageAndVersion");
        return std::pair<std::string, std::string>("pkg", "1.0");
      }};
  ScopedHook<utils::Writer*> out_hook_{supervisor::stdoutWriter, &out_};
  ScopedHook<utils::Writer*> err_hook_{supervisor::stderrWriter, &err_};
  // When the command is about to be started, and what had been opened by then.
  ScopedHook<decltype(supervisor::testSlowStart)> start_hook_{
      supervisor::testSlowStart, [this] {
        std::string opened;
        // Each path adds a space and itself, so with nothing opened the entry ends at the colon.
        for (const std::string& path : fs_->opened()) opened += " " + path;
        calls_.push_back("command starts, opened:" + opened);
      }};
};

TEST_F(EntrySequence, WithoutAProgramItExitsOneAndReadsNothing) {
  EXPECT_EQ(RunMain({"supervisor"}), 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs_->opened().empty());
  EXPECT_EQ(out_.got.size() + err_.got.size(), 0u);
}

TEST_F(EntrySequence, LooksEverythingUpBeforeTheCommandEvenWithReportingOff) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    calls_.clear();
    config_.ErrorReporting.Enable = enabled;
    fs_->AddFile(kDsnPath, "");  // nothing is sent
    int code = RunMain({"supervisor", "/bin/sh", "-c", "echo out; echo err >&2; exit 5"});
    EXPECT_EQ(code, 5);
    // Every lookup, the DSN file too (read in every run), comes before the command starts.
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"readConfig " + std::string(kConfigPath), "getServerId",
                                        "currentPackageAndVersion",
                                        "command starts, opened: " + std::string(kDsnPath)}));
    // Checked after the run as well: the command's failure led to no second read and no other
    // file.
    EXPECT_EQ(fs_->opened(), std::vector<std::string>{kDsnPath});
    EXPECT_EQ(out_.got, "out\n");
    EXPECT_EQ(err_.got, "err\n");
    fs_ = std::make_shared<MemFs>();
    // The hook put the old pointer into appFS, so changing fs_ alone would leave Main on the file
    // system whose opened list already holds the first run's read.
    appFS = fs_;
    out_.got.clear();
    err_.got.clear();
  }
}

TEST_F(EntrySequence, AnInvalidDsnStillRunsTheCommandAsUsual) {
  // ReadDsnFile does not trim, so the line feed is still there when the DSN is used.
  fs_->AddFile(kDsnPath, "https://key@host/1\n");  // the line feed makes it invalid
  EXPECT_EQ(RunMain({"supervisor", "/bin/sh", "-c", "printf x; exit 4"}), 4);
  EXPECT_EQ(out_.got, "x");
}

TEST_F(EntrySequence, AConfigurationErrorEndsTheProcessWithTheFatalLine) {
  auto run = [this] {
    // Replaces the fixture's own hook, and only in the child process in which EXPECT_EXIT runs
    // this.
    readConfig = [](const std::string&) -> utils::Result<agent::Config> {
      return {agent::defaultConfig, utils::Error(utils::ErrorKind::kOther, "bad")};
    };
    RunMain({"supervisor", "/bin/sh", "-c", "echo should not run"});
  };
  // The exit has to be a real one: through the osExit hook, RunMain would catch the throw and
  // return, and the death test would fail. The pattern is matched against the child's real stderr,
  // not err_.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config is empty\n$");
}

}  // namespace
