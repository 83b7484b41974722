// The command interface: what the failure report runs and names.
#pragma once

#include <string>

#include "utils/base/error.h"
#include "utils/base/io.h"

namespace supervisor {

struct ExecResult {
  int code = 0;
  utils::Error error;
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
