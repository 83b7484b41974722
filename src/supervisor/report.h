// The failure report: running a command with its output copied, and the message it sends.
#pragma once

#include <string>
#include <string_view>

#include "sentry/message.h"
#include "supervisor/command.h"
#include "utils/base/io.h"
#include "utils/capture/capture_buffer.h"

namespace supervisor {

// The error reporter as the supervisor sees it.
class Hub {
 public:
  virtual ~Hub() = default;
  // Forms and, when there is a destination, delivers one message event; returns the event
  // ID once the delivery attempt has ended. The message's pieces are released as they are
  // sent, and all of them before this returns.
  virtual std::string CaptureMessage(sentry::Message message) = 0;
};

// Runs a command with its output passed through and copied in full; reports a failure.
class ReportErrorCommand {
 public:
  ReportErrorCommand(Hub& hub, Command& cmd, utils::Writer& stdout_writer,
                     utils::Writer& stderr_writer)
      : hub_(hub), cmd_(cmd), stdout_(stdout_writer), stderr_(stderr_writer) {}

  // The exit code for the process.
  int Run();

 private:
  Hub& hub_;
  Command& cmd_;
  utils::Writer& stdout_;
  utils::Writer& stderr_;
};

// "Command %s returned non-zero code %d, \n\t\tStdout: %s,\n\t\tStderr: %s\n" as pieces:
// the fixed text, and the buffers' chunks lent in place, each chunk freed as soon as it has
// been released. The buffers must outlive the message.
sentry::Message FormatFailureMessage(std::string_view command, int code, utils::CaptureBuffer& out,
                                     utils::CaptureBuffer& err);

}  // namespace supervisor
