// Feeds arbitrary output to the failure message's fitting, with copies and rooms taken from
// the input, and checks it against what a report must be: within its room, encoded as the
// body encodes it; each stream whole when it fits, else its beginning, the exact count left
// out and its end, the end the larger part.
//
// Input: two bytes for the room (in units of 16 bytes, at least 512 bytes), one for the size of
// each copy (in KiB, at least 1), one for how many times standard output is repeated (so that
// a short input can make a long stream), then standard output and standard error, split at
// the first 0xfe byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "sentry/json_string.h"
#include "supervisor/report.h"
#include "support/event_json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

uint64_t Encoded(const std::string& text) { return testing_support::JsonStringSize(text) - 2; }

// Whether a stream's text in the message is the stream whole, or its beginning, the exact
// count left out and its end (the stream's own bytes may look like a marker too: any marker
// the sizes agree with will do).
bool Shows(const std::string& shown, const std::string& stream) {
  static const std::regex marker(R"(\n\[\.\.\. (\d+) bytes left out \.\.\.\]\n)");
  if (shown == stream) return true;
  // Every place a marker starts, overlapping ones included: the stream's own bytes may end
  // in the text of one.
  for (size_t at = shown.find("\n[... "); at != std::string::npos;
       at = shown.find("\n[... ", at + 1)) {
    std::smatch m;
    std::string from = shown.substr(at);
    if (!std::regex_search(from, m, marker, std::regex_constants::match_continuous)) continue;
    std::string begin = shown.substr(0, at), end = from.substr(m.length(0));
    uint64_t left_out = std::stoull(m[1]);
    if (begin.size() + left_out + end.size() == stream.size() &&
        stream.compare(0, begin.size(), begin) == 0 &&
        stream.compare(stream.size() - end.size(), end.size(), end) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t room = 512 + 16 * (data[0] | (uint64_t{data[1]} << 8));
  const size_t copy = 1024 * (1 + data[2]);
  const int repeat = 1 + data[3] % 64;
  std::string in(reinterpret_cast<const char*>(data) + 4, size - 4);
  size_t split = in.find('\xfe');
  std::string out_unit = in.substr(0, split);
  std::string err = split == std::string::npos ? "" : in.substr(split + 1);
  std::string out;
  for (int i = 0; i < repeat; ++i) out += out_unit;

  utils::CaptureBuffer out_copy(copy), err_copy(copy);
  Check(!out_copy.Write(out));
  Check(!err_copy.Write(err));
  out_copy.Settle();
  err_copy.Settle();
  const std::string command = R"(["prog" "a\tb"])";
  std::string msg = testing_support::MessageText(
      supervisor::FormatFailureMessage(command, 1, out_copy, err_copy, room));
  Check(Encoded(msg) <= room);

  const std::string head = "Command " + command + " returned non-zero code 1, \n\t\tStdout: ";
  const std::string middle = ",\n\t\tStderr: ";
  Check(msg.compare(0, head.size(), head) == 0);
  Check(msg.back() == '\n');
  // Either stream may hold the text between them: some split must show both.
  bool shown = false;
  for (size_t at = msg.find(middle, head.size()); at != std::string::npos && !shown;
       at = msg.find(middle, at + 1)) {
    shown = Shows(msg.substr(head.size(), at - head.size()), out) &&
            Shows(msg.substr(at + middle.size(), msg.size() - 1 - at - middle.size()), err);
  }
  Check(shown);
  return 0;
}
