// Runs the command through the pass-through and reports its failure with what the copies hold.
#include "supervisor/report.h"

#include <exception>
#include <limits>

#include "sentry/json_string.h"
#include "utils/passthrough/passthrough.h"

namespace supervisor {

namespace {

constexpr std::string_view kHead = "Command ";
constexpr std::string_view kCode = " returned non-zero code ";
constexpr std::string_view kStdout = ", \n\t\tStdout: ";
constexpr std::string_view kStderr = ",\n\t\tStderr: ";
constexpr std::string_view kEnd = "\n";

constexpr uint64_t kNoRoom = std::numeric_limits<uint64_t>::max();

// How far a cut moves to fall on a line's boundary: a whole line reads better than a piece,
// and a line is seldom longer.
constexpr size_t kLineSlack = 4096;

// What text takes in the message's JSON string. The parts of the message meet at ASCII
// bytes, so their sizes add up.
uint64_t Cost(std::string_view text) {
  sentry::JsonEscaper counter;
  return counter.Count(text) + counter.CountFinish();
}

size_t Unit(std::string_view text, size_t at, size_t* len) {
  return sentry::json_string::EncodedUnit(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                          text.size() - at, len);
}

// How many of text's first bytes fit into room, ending where a UTF-8 sequence ends, and at a
// line's end when one is near.
size_t FittingPrefix(std::string_view text, uint64_t room) {
  uint64_t used = 0;
  size_t at = 0, len = 0;
  for (; at < text.size(); at += len) {
    size_t cost = Unit(text, at, &len);
    if (used + cost > room) break;
    used += cost;
  }
  if (at < text.size() && at > 0) {
    size_t line_end = text.rfind('\n', at - 1);
    if (line_end != std::string_view::npos && at - (line_end + 1) <= kLineSlack) at = line_end + 1;
  }
  return at;
}

// Where the last bytes of text that fit into room start: where a UTF-8 sequence starts, and
// at a line's start when one is near.
size_t FittingSuffixStart(std::string_view text, uint64_t room) {
  uint64_t cost = 0;
  size_t at = 0, len = 0;
  for (; at < text.size(); at += len) cost += Unit(text, at, &len);
  for (at = 0; at < text.size() && cost > room; at += len) cost -= Unit(text, at, &len);
  if (at > 0 && at < text.size()) {
    size_t line_end = text.find('\n', at);
    if (line_end != std::string_view::npos && line_end + 1 < text.size() &&
        line_end + 1 - at <= kLineSlack) {
      at = line_end + 1;
    }
  }
  return at;
}

std::string Marker(uint64_t left_out) {
  return "\n[... " + std::to_string(left_out) + " bytes left out ...]\n";
}

// One stream as the message shows it: whole (begin alone), or its beginning and its end with
// what lies between them left out.
struct Shown {
  std::string_view begin;
  std::string_view end;
  uint64_t left_out = 0;
  bool cut = false;
};

// The beginning of first and the end of last within share, the end the larger part. first
// and last may be the same text; they do not overlap as long as the whole does not fit.
Shown Cut(std::string_view first, std::string_view last, uint64_t total, uint64_t share) {
  uint64_t marker = Cost(Marker(total));  // at least as long as the one it will be
  uint64_t room = share > marker ? share - marker : 0;
  uint64_t begin_room = room / 4;
  Shown s;
  s.cut = true;
  s.begin = first.substr(0, FittingPrefix(first, begin_room));
  s.end = last.substr(FittingSuffixStart(last, room - begin_room));
  s.left_out = total - s.begin.size() - s.end.size();
  return s;
}

// What a stream takes whole; kNoRoom when the copy does not hold all of it.
uint64_t Need(const utils::CaptureBuffer& copy) {
  return copy.left_out() == 0 ? Cost(copy.whole()) : kNoRoom;
}

Shown Show(const utils::CaptureBuffer& copy, uint64_t share) {
  if (copy.left_out() == 0) {
    std::string_view all = copy.whole();
    if (Cost(all) <= share) return {.begin = all, .end = {}};
    return Cut(all, all, all.size(), share);
  }
  return Cut(copy.head(), copy.tail(), copy.total(), share);
}

void Append(sentry::Message& msg, const Shown& s) {
  msg.AppendLent(s.begin);
  if (!s.cut) return;
  msg.Append(Marker(s.left_out));
  msg.AppendLent(s.end);
}

}  // namespace

sentry::Message FormatFailureMessage(std::string_view command, int code,
                                     const utils::CaptureBuffer& out,
                                     const utils::CaptureBuffer& err, uint64_t room) {
  std::string code_text = std::to_string(code);
  uint64_t fixed =
      kHead.size() + kCode.size() + code_text.size() + Cost(kStdout) + Cost(kStderr) + Cost(kEnd);
  std::string head(kHead);
  uint64_t command_cost = Cost(command);
  // A command line longer than half the room (the kernel takes up to 2 MiB of arguments)
  // is cut like a stream, so that the streams keep room of their own.
  if (room != kNoRoom && fixed + command_cost > room / 2) {
    uint64_t share = room / 2 > fixed ? room / 2 - fixed : 0;
    Shown s = Cut(command, command, command.size(), share);
    head.append(s.begin).append(Marker(s.left_out)).append(s.end);
    command_cost = Cost(s.begin) + Cost(Marker(s.left_out)) + Cost(s.end);
  } else {
    head.append(command);
  }
  head.append(kCode).append(code_text).append(kStdout);

  // The streams share what is left; one that needs at most half of it is whole and leaves
  // the rest to the other.
  uint64_t used = fixed + command_cost;
  uint64_t streams = room > used ? room - used : 0;
  uint64_t need_out = Need(out), need_err = Need(err);
  uint64_t share_out = kNoRoom, share_err = kNoRoom;
  if (room != kNoRoom && !(need_out <= streams && need_err <= streams - need_out)) {
    uint64_t half = streams / 2;
    if (need_out <= half) {
      share_out = need_out;
      share_err = streams - need_out;
    } else if (need_err <= half) {
      share_err = need_err;
      share_out = streams - need_err;
    } else {
      share_out = streams - half;
      share_err = half;
    }
  }

  sentry::Message msg;
  msg.Reserve(9);
  msg.Append(std::move(head));
  Append(msg, Show(out, share_out));
  msg.Append(std::string(kStderr));
  Append(msg, Show(err, share_err));
  msg.Append(std::string(kEnd));
  return msg;
}

ReportErrorCommand::ReportErrorCommand(Hub& hub, Command& cmd, utils::Writer& stdout_writer,
                                       utils::Writer& stderr_writer, size_t copy_bytes)
    : hub_(hub),
      cmd_(cmd),
      stdout_(stdout_writer),
      stderr_(stderr_writer),
      copy_bytes_(copy_bytes) {}

int ReportErrorCommand::Run() {
  utils::CaptureBuffer out_copy(copy_bytes_);
  utils::CaptureBuffer err_copy(copy_bytes_);
  utils::PassThrough out(out_copy, stdout_);
  utils::PassThrough err(err_copy, stderr_);

  ExecResult result = cmd_.Execute(out, err);
  if (!result.error) return 0;

  try {
    out_copy.Settle();
    err_copy.Settle();
    std::string command = cmd_.String();
    // With a copy that could not be completed, what it kept is reported.
    hub_.CaptureMessage([&](uint64_t room) {
      return FormatFailureMessage(command, result.code, out_copy, err_copy, room);
    });
  } catch (const std::exception&) {
    // No memory for the message: nothing is sent, and the exit status stands.
  }
  return result.code;
}

}  // namespace supervisor
