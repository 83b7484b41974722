#include "supervisor/report.h"

#include <exception>

namespace supervisor {

std::string FormatFailureMessage(std::string_view command, int code, utils::CaptureBuffer& out,
                                 utils::CaptureBuffer& err) {
  static constexpr std::string_view kHead = "Command ";
  static constexpr std::string_view kCode = " returned non-zero code ";
  static constexpr std::string_view kStdout = ", \n\t\tStdout: ";
  static constexpr std::string_view kStderr = ",\n\t\tStderr: ";
  std::string code_text = std::to_string(code);

  std::string msg;
  msg.reserve(kHead.size() + command.size() + kCode.size() + code_text.size() + kStdout.size() +
              out.size() + kStderr.size() + err.size() + 1);
  msg += kHead;
  msg += command;
  msg += kCode;
  msg += code_text;
  msg += kStdout;
  out.MoveTo(msg);
  msg += kStderr;
  err.MoveTo(msg);
  msg += '\n';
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
