// The command interface: what the failure report runs and names, and the command object of
// one run.
#pragma once

#include <optional>
#include <string>

#include "utils/base/error.h"
#include "utils/base/io.h"
#include "utils/process/process_handle.h"
#include "utils/process/spawn.h"

namespace supervisor {

struct ExecResult {
  int code = 0;
  utils::Error error;
};

// What one Execute call prepares and fills in as the child goes through its life.
struct CommandObject {
  utils::Program program;  // the file to run, or why it was not found, and the argv
  // Set by a successful spawn on the calling thread, before anyone else may read it.
  std::optional<utils::ProcessHandle> process;
};

// A runnable command.
class Command {
 public:
  virtual ~Command() = default;
  // Runs the command with its output going to the two writers. The code is 0 exactly when
  // the error is empty.
  virtual ExecResult Execute(utils::Writer& stdout_writer, utils::Writer& stderr_writer) = 0;
  // The command's printable form.
  virtual std::string String() const = 0;
};

}  // namespace supervisor
