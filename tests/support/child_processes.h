// Whether a test has left a child of its own behind.
#pragma once

#include <sys/wait.h>

#include <cerrno>

namespace testing_support {

// True when no child of this process is left, running or unreaped.
inline bool NoChildrenLeft() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace testing_support
