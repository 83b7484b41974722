// Runs the command through fan-out writers and reports its failure with both copies.
#include "supervisor/report.h"

#include <exception>

namespace supervisor {

sentry::Message FormatFailureMessage(std::string_view command, int code, utils::CaptureBuffer& out,
                                     utils::CaptureBuffer& err) {
  static constexpr std::string_view kHead = "Command ";
  static constexpr std::string_view kCode = " returned non-zero code ";
  static constexpr std::string_view kStdout = ", \n\t\tStdout: ";
  static constexpr std::string_view kStderr = ",\n\t\tStderr: ";

  std::string head;
  head.reserve(kHead.size() + command.size() + kCode.size() + 12 + kStdout.size());
  head += kHead;
  head += command;
  head += kCode;
  head += std::to_string(code);
  head += kStdout;

  sentry::Message msg;
  msg.Reserve(out.chunk_count() + err.chunk_count() + 3);
  msg.Append(std::move(head));
  auto lend = [&msg](utils::CaptureBuffer& buf) {
    for (size_t i = 0; i < buf.chunk_count(); ++i) {
      msg.AppendLent(buf.chunk(i), [&buf, i] { buf.ReleaseChunk(i); });
    }
  };
  lend(out);
  msg.Append(std::string(kStderr));
  lend(err);
  msg.Append("\n");
  return msg;
}

int ReportErrorCommand::Run() {
  utils::CaptureBuffer out_copy;
  utils::CaptureBuffer err_copy;
  utils::FanOutWriter out({&out_copy, &stdout_});
  utils::FanOutWriter err({&err_copy, &stderr_});

  ExecResult result = cmd_.Execute(out, err);
  if (!result.error) return 0;

  try {
    // With a copy that could not be completed, what it kept is reported.
    hub_.CaptureMessage(FormatFailureMessage(cmd_.String(), result.code, out_copy, err_copy));
  } catch (const std::exception&) {
    // No memory for the message: nothing is sent, and the exit status stands.
  }
  return result.code;
}

}  // namespace supervisor
