// The failure report: running a command with its output copied, and the message it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sentry/hub.h"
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
  // ID once the delivery attempt has ended. make is given the room the message may take in
  // the event (encoded, as sentry::MessageMaker says) and called at most once.
  virtual std::string CaptureMessage(const sentry::MessageMaker& make) = 0;
};

// Runs a command with its output passed through and copied; reports a failure.
class ReportErrorCommand {
 public:
  // Each stream's copy keeps up to copy_bytes of it: what a report of that size can carry.
  ReportErrorCommand(Hub& hub, Command& cmd, utils::Writer& stdout_writer,
                     utils::Writer& stderr_writer, size_t copy_bytes);

  // The exit code for the process.
  int Run();

 private:
  Hub& hub_;
  Command& cmd_;
  utils::Writer& stdout_;
  utils::Writer& stderr_;
  size_t copy_bytes_;
};

// "Command %s returned non-zero code %d, \n\t\tStdout: %s,\n\t\tStderr: %s\n", taking at most
// room bytes as a JSON string (sentry::MessageMaker). When the whole of both streams does not
// fit, the room is shared between them so that a stream needing at most half of it is whole,
// and each stream that does not fit its share stands as its beginning, the line
// "[... N bytes left out ...]" and its end, the end three times the beginning's room, since
// a failure's cause usually comes last. The buffers must be settled (Settle) and outlive the
// message, which lends their bytes.
sentry::Message FormatFailureMessage(std::string_view command, int code,
                                     const utils::CaptureBuffer& out,
                                     const utils::CaptureBuffer& err, uint64_t room);

}  // namespace supervisor
