// The supervisor as its users run it: a command's output passed through unchanged, its exit
// status carried back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "support/patterns.h"

namespace {

using e2e::Sandbox;

using testing_support::Bulk;

TEST(Run, ExitStatusFollowsTheCommand) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{CHILD_HELPER, "exit", "0"}, 0},
      {{CHILD_HELPER, "exit", "3"}, 3},
      {{CHILD_HELPER, "exit", "255"}, 255},
      {{CHILD_HELPER, "kill", "15"}, 143},
      {{CHILD_HELPER, "kill", "9"}, 137},
      {{"no-such-program-anywhere"}, 1},
      {{}, 1},  // no program at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    e2e::RunResult r = box.Run(c.args);
    EXPECT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Found, but refused by exec, unlike the lookup failures above.
TEST(Run, ADirectoryIsNotRun) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  e2e::RunResult r = box.Run({"/etc"});
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Run, AScriptWithoutInterpreterLineIsNotRunThroughAShell) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  std::string script = box.dir() + "/no-shebang";
  std::ofstream(script) << "echo ran by a shell\n";
  ::chmod(script.c_str(), 0755);
  e2e::RunResult r = box.Run({script});
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.out, "");
}

// Every way exec can refuse a program, on every C library and under emulation: the command
// is not started, the status is 1 and the report says so; a SIGTERM held for the command
// since before the start is dropped with it, not sent to a doomed child.
TEST(Run, AProgramThatCannotBeExecutedIsNotStartedAndReportedWithCodeOne) {
  E2E_REQUIRE_SANDBOX();
  e2e::ReportingSandbox box;
  e2e::Collector& collector = box.collector;
  const std::string dir = box.dir();
  auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string noexec = dir + "/noexec", later = dir + "/later";
  std::filesystem::create_directories(noexec);
  std::filesystem::create_directories(later);
  box.MakeNoexec(noexec);
  // The first match along PATH is on the noexec mount; the one after it would run.
  write(noexec + "/tool-x", "#!/bin/sh\necho ran\n", 0755);
  write(later + "/tool-x", "#!/bin/sh\necho ran\n", 0755);
  box.PrependPath(later);
  box.PrependPath(noexec);

  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"a missing file named with a slash", dir + "/absent"},
      {"a directory", "/etc"},
      {"a file without execute permission", write(dir + "/plain", "#!/bin/sh\necho ran\n", 0644)},
      {"a script without an interpreter line", write(dir + "/script", "echo ran\n", 0755)},
      {"an empty file", write(dir + "/empty", "", 0755)},
      {"an empty program name", ""},
      {"a file on a noexec mount", write(noexec + "/direct", "#!/bin/sh\necho ran\n", 0755)},
      {"a first PATH match that may not be executed", "tool-x"},
  };
  size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::RunResult r = box.RunInState({"--pending", std::to_string(SIGTERM)}, {c.program, "arg"});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.out, "");
    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), ++reports);
    std::string message = nlohmann::json::parse(requests.back().body)["message"];
    EXPECT_NE(message.find(" returned non-zero code 1, "), std::string::npos) << message;
  }
}

TEST(Run, BothStreamsPassThroughByteForByte) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  const size_t n = 5 * 1024 * 1024 + 17;
  e2e::RunResult r = box.Run({CHILD_HELPER, "bulk", std::to_string(n), "err",
                              std::string("\x01\xff%s\n", 5), "outhex", "00ff0a"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_TRUE(r.out == Bulk(n) + std::string("\0\xff\n", 3));
  EXPECT_EQ(r.err, std::string("\x01\xff%s\n", 5));
}

// A loop that feeds each run from its own input (`while read host; do supervisor job "$host";
// done < hosts`) keeps its input: the command reads the null device, never the supervisor's
// standard input, which holds data here and still holds all of it afterwards.
TEST(Run, TheCommandReadsNothingOfTheSupervisorsInput) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  std::string supervisor;
  for (const std::string& word : e2e::SupervisorCommand()) supervisor += word + " ";
  e2e::RunResult r = box.RunProgram(
      {"/bin/sh", "-c",
       "printf 'host-1\\nhost-2\\n' | { " + supervisor + CHILD_HELPER +
           " stdin; echo \"supervisor $?\"; readlink /proc/self/fd/0 | cut -c1-5; cat; }"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "stdin=0\nsupervisor 0\npipe:\nhost-1\nhost-2\n");
}

TEST(Run, OutputIsStreamedBeforeTheCommandEnds) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  std::string release = box.dir() + "/release";
  auto p = box.Start({CHILD_HELPER, "out", "first\n", "waitfile", release, "out", "second\n"});
  EXPECT_TRUE(p->WaitForOutput("first\n"));
  EXPECT_EQ(p->out(), "first\n");  // the command is still waiting for us
  std::ofstream(release) << "";
  e2e::RunResult r = p->Wait();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "first\nsecond\n");
}

TEST(Run, WaitsForABackgroundProcessHoldingStdout) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  e2e::RunResult r = box.Run({CHILD_HELPER, "grandchild", "400", "out", "child\n", "exit", "5"});
  EXPECT_TRUE(r.Exited(5)) << r.Describe();
  EXPECT_EQ(r.out, "child\ngrandchild done\n");
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(350));
}

TEST(Run, AFullStdoutFailsASucceedingCommandButNotItsStderr) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  e2e::RunResult r = box.Run({CHILD_HELPER, "out", "lost\n", "err", "kept\n"}, "/dev/full");
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.err, "kept\n");
}

TEST(Run, ABrokenPipeOnStdoutEndsTheSupervisorBySigpipe) {
  E2E_REQUIRE_SANDBOX();
  Sandbox box;
  std::string fifo = box.dir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open and close the reading end once the supervisor has opened the writing end.
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(fd);
  });
  e2e::RunResult r = box.Run({CHILD_HELPER, "sleep", "200", "bulk", "1000000"}, fifo);
  reader.join();
  EXPECT_TRUE(r.Killed(SIGPIPE)) << r.Describe();
}

}  // namespace
