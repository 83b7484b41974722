// A failure report's message taken apart: the command line, each stream's text, and a
// stream's text as the whole stream or as its beginning, the count left out and its end.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/left_out.h"

namespace testing_support {

// The message's pieces, laid out as
//   "Command %s returned non-zero code %d, \n\t\tStdout: %s,\n\t\tStderr: %s\n".
struct ReportMessage {
  std::string command;  // as the message quotes it: ["/bin/prog" "arg"]
  int code = 0;
  std::string out;  // the text standing for standard output
  std::string err;  // and for standard error
};

// The pieces of message; nullopt when it is not laid out as above. Each separator is taken
// where it first occurs, so a command line or an output that holds one of them itself is
// split there: the tests' own commands and outputs hold none.
inline std::optional<ReportMessage> ParseReportMessage(std::string_view message) {
  static constexpr std::string_view kHead = "Command ";
  static constexpr std::string_view kCode = " returned non-zero code ";
  static constexpr std::string_view kStdout = ", \n\t\tStdout: ";
  static constexpr std::string_view kStderr = ",\n\t\tStderr: ";
  if (!message.starts_with(kHead) || !message.ends_with('\n')) return std::nullopt;
  message.remove_suffix(1);
  const size_t code_at = message.find(kCode);
  if (code_at == std::string_view::npos) return std::nullopt;
  ReportMessage m;
  m.command = message.substr(kHead.size(), code_at - kHead.size());
  std::string_view rest = message.substr(code_at + kCode.size());
  auto [after_code, error] = std::from_chars(rest.data(), rest.data() + rest.size(), m.code);
  if (error != std::errc()) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(after_code - rest.data()));
  if (!rest.starts_with(kStdout)) return std::nullopt;
  rest.remove_prefix(kStdout.size());
  const size_t err_at = rest.find(kStderr);
  if (err_at == std::string_view::npos) return std::nullopt;
  m.out = rest.substr(0, err_at);
  m.err = rest.substr(err_at + kStderr.size());
  return m;
}

// A stream as a report gives it: whole, or its beginning and its end with a LeftOutLine
// between them.
struct ReportedStream {
  std::string beginning;  // the whole text when nothing was left out
  std::optional<uint64_t> left_out;
  std::string end;
};

// A stream's text from a report, taken apart at the first LeftOutLine in it (a count of
// decimal digits alone): what the stream wrote around it is the beginning and end.
inline ReportedStream ParseReportedStream(std::string_view text) {
  ReportedStream got{std::string(text), std::nullopt, ""};
  ForEachLeftOutLine(text, [&](size_t at, const LeftOutLineAt& line) {
    got = {std::string(text.substr(0, at)), line.count, std::string(text.substr(line.end))};
    return true;
  });
  return got;
}

}  // namespace testing_support
