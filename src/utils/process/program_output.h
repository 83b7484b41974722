// Running a program to its end for its standard output, bounded in time and size.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/base/error.h"

namespace utils {

// Runs a prepared program to its end and returns its standard output; the error is empty
// only when the program started and exited with status 0.
class Outputter {
 public:
  virtual ~Outputter() = default;
  virtual Result<std::string> Output() = 0;
};

using ExecCommandFn =
    std::function<std::unique_ptr<Outputter>(const std::string&, const std::vector<std::string>&)>;

// How long the default factory lets a program run before killing it.
inline constexpr std::chrono::milliseconds kOutputTimeLimit{10000};
// The most output a program run for its output may give; the programs run so (package
// queries) answer with a line or two.
inline constexpr size_t kOutputSizeLimit = 64 * 1024;

// A program run for its output, as the default factory makes it, with a chosen time limit.
// Prepare (utils/spawn.h) finds the program and makes its argv, argv[0] the name as given.
// The program's standard input and standard error are the null device, its environment and
// working directory ours, and it stays in our process group. Output() reads standard output
// to its end and collects the exit status; it fails when the program cannot be found or
// started, exits non-zero or is killed by a signal. When time_limit passes first, whether
// the program is still running or something it left behind holds its output open, the
// program is killed with SIGKILL if still there, collected, and Output() fails. So it is when
// the program writes more than kOutputSizeLimit bytes, at once, and the value then holds the
// first kOutputSizeLimit of them.
std::unique_ptr<Outputter> ProgramOutputter(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds time_limit);

// The default factory: ProgramOutputter with kOutputTimeLimit.
std::unique_ptr<Outputter> DefaultExecCommand(const std::string& program,
                                              const std::vector<std::string>& args);

// The replaceable factory CollectOutput gets its Outputter from. Holds DefaultExecCommand
// from before main; assigning another factory (tests) replaces it.
extern ExecCommandFn ExecCommand;

// The program's standard output, unchanged; empty text and the error when it fails.
Result<std::string> CollectOutput(const std::string& program, const std::vector<std::string>& args);

}  // namespace utils
