// The child program the supervisor runs.
#pragma once

#include <string>
#include <vector>

#include "supervisor/command.h"
#include "utils/base/error.h"

namespace supervisor {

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
