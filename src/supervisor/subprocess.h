// The child program the supervisor runs, and the command object of one run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/command.h"
#include "utils/base/error.h"
#include "utils/process/process_handle.h"
#include "utils/process/spawn.h"

namespace supervisor {

// What one Execute call prepares and fills in as the child goes through its life.
struct CommandObject {
  utils::Program program;  // the file to run, or why it was not found, and the argv
  // Set by a successful spawn on the calling thread, before anyone else may read it.
  std::optional<utils::ProcessHandle> process;
};

// Called after the command has been prepared and before the spawn.
extern std::function<void()> testSlowStart;
// Called after a successful spawn and before the wait.
extern std::function<void()> testStarted;

// The child program the supervisor runs.
class Subprocess final : public Command {
 public:
  Subprocess(std::string path, std::vector<std::string> args)
      : path(std::move(path)), args(std::move(args)) {}

  ExecResult Execute(utils::Writer& stdout_writer, utils::Writer& stderr_writer) override;
  std::string String() const override;

  const std::string path;
  const std::vector<std::string> args;
};

// Turns the wait result (empty, an exit error carrying the wait status, or another error)
// into the code and error Execute returns.
ExecResult MapWaitResult(const utils::Error& wait_result);

}  // namespace supervisor
