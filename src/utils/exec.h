#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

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

// The replaceable factory CollectOutput gets its Outputter from.
extern ExecCommandFn ExecCommand;

// The program's standard output, unchanged; empty text and the error when it fails.
Result<std::string> CollectOutput(const std::string& program, const std::vector<std::string>& args);

}  // namespace utils
