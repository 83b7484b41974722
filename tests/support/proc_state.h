// What /proc says of a process, for tests that need to know whether one is stopped.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace testing_support {

// The state letter /proc gives process pid ('T' stopped, 'Z' ended and not yet collected),
// or 0 once it is gone.
inline char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

}  // namespace testing_support
