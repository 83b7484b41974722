/*
 * Builds errors from an errno value, a wait status or another error, composing the message text at
 * once.
 */
#include "utils/error.h"

#include <cerrno>
#include <cstring>

namespace utils {

Error Error::FromErrno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return Error(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther, std::move(msg), err);
}

Error Error::Exit(int wait_status) {
  std::string msg;
  // The low seven bits hold the ending signal, 0 after a normal exit: 0x0300 gives "exit status
  // 3".
  if ((wait_status & 0x7f) == 0) {
    msg = "exit status " + std::to_string((wait_status >> 8) & 0xff);
  } else if ((wait_status & 0x7f) != 0x7f) {
    msg = "signal: " + std::string(strsignal(wait_status & 0x7f));
    if (wait_status & 0x80) msg += " (core dumped)";
  } else {
    msg = "stopped: " + std::string(strsignal((wait_status >> 8) & 0xff));
  }
  Error e(ErrorKind::kExit, std::move(msg));
  e.wait_status_ = wait_status;
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(ErrorKind::kOther, std::string(prefix) + ": " + cause.message(), cause.sys_errno());
  // Copied to the heap, so the cause outlives the caller's object and keeps its kind, which the
  // wrapper replaces with kOther.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace utils
