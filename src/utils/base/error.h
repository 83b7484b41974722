// The error value every part returns, and a value paired with one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// What went wrong, in the few ways callers branch on; everything else is kOther.
enum class ErrorKind {
  kNone,
  kNotFound,    // no such file, program or entry
  kEndOfInput,  // a decoder found nothing to decode
  kExit,        // a child process ended unsuccessfully; wait_status() holds how
  kOther,
};

// How a child ended, from the POSIX wait status: the low seven bits are the number of the
// signal that ended it (0 when it exited, 0x7f when it is stopped), bit 7 the core-dump flag,
// bits 8 to 15 the exit status (or, when stopped, the signal that stopped it).
struct WaitStatus {
  enum class How { kExited, kSignaled, kOther };
  How how;
  int number;  // the exit status, the signal that ended it, or (kOther) the stopping signal
  bool core_dumped;
};
WaitStatus DecodeWaitStatus(int wait_status);

// The one error value used across components: empty on success, returned next to a result.
class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, int sys_errno = 0)
      : kind_(kind), message_(std::move(message)), sys_errno_(sys_errno) {}

  // "what: strerror(err)"; ENOENT becomes kNotFound so callers can tell absent from broken.
  static Error FromErrno(std::string_view what, int err);
  static Error Exit(int wait_status);
  // prefix + ": " + cause's message, keeping the cause reachable through cause().
  static Error Wrap(std::string_view prefix, const Error& cause);

  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int sys_errno() const { return sys_errno_; }
  int wait_status() const { return wait_status_; }
  const Error* cause() const { return cause_.get(); }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
  int sys_errno_ = 0;
  int wait_status_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value together with the error of the operation that produced it. The value may be
// meaningful even with an error (a partial read, a partly decoded record): each
// operation says so.
template <typename T>
struct Result {
  T value{};
  Error error;
};

}  // namespace utils
