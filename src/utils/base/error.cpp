// Errors from errno values and wait statuses, and their texts.
#include "utils/base/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace utils {

// Builds error values from errno numbers and child wait statuses. Exit decodes the raw status for
// its text and also stores it unchanged, so MapWaitResult can decode it again; a status of 0 would
// still give a set error, which is why Execute tests for nonzero first.
Error Error::FromErrno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return Error(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther, std::move(msg), err);
}

WaitStatus DecodeWaitStatus(int wait_status) {
  int low = wait_status & 0x7f;
  int high = (wait_status >> 8) & 0xff;
  if (low == 0) return {WaitStatus::How::kExited, high, false};
  // Without the 0x7f test a stopped child would read as killed by signal 127. 0x0300 has returned
  // above as exit status 3; 0x8b gives signal 11 with the core flag.
  if (low != 0x7f) return {WaitStatus::How::kSignaled, low, (wait_status & 0x80) != 0};
  return {WaitStatus::How::kOther, high, false};
}

Error Error::Exit(int wait_status) {
  WaitStatus ws = DecodeWaitStatus(wait_status);
  std::string msg;
  switch (ws.how) {
    case WaitStatus::How::kExited:
      msg = "exit status " + std::to_string(ws.number);
      break;
    case WaitStatus::How::kSignaled:
      msg = "signal: " + std::string(strsignal(ws.number));
      if (ws.core_dumped) msg += " (core dumped)";
      break;
    case WaitStatus::How::kOther:
      msg = "stopped: " + std::string(strsignal(ws.number));
      break;
  }
  Error e(ErrorKind::kExit, std::move(msg));
  e.wait_status_ = wait_status;
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // The kind becomes kOther whatever the cause's was; a caller that needs the kind or wait status
  // must go through cause().
  Error e(ErrorKind::kOther, std::string(prefix) + ": " + cause.message(), cause.sys_errno());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace utils
