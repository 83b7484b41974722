/*
 * Collects a program's output through the replaceable ExecCommand factory, which starts out empty.
 */
#include "utils/exec.h"

namespace utils {

ExecCommandFn ExecCommand;

Result<std::string> CollectOutput(const std::string& program,
                                  const std::vector<std::string>& args) {
  // Calling an empty std::function would throw.
  if (!ExecCommand) return {{}, Error(ErrorKind::kNotFound, "not implemented")};
  auto r = ExecCommand(program, args)->Output();
  if (r.error) return {{}, std::move(r.error)};
  return r;
}

}  // namespace utils
