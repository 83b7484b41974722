// A stream as a failure report gives it: whole, or, when it does not fit, its beginning, the
// line "\n[... N bytes left out ...]\n" and its end. What takes such a text apart and holds it
// to the bytes the stream really had.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The line that stands for count bytes left out.
inline std::string LeftOutLine(uint64_t count) {
  return "\n[... " + std::to_string(count) + " bytes left out ...]\n";
}

struct LeftOut {
  std::string_view beginning;
  uint64_t count = 0;
  std::string_view end;
};

// The line that says bytes are left out, where one starts at `at` in text: its count, and
// where the line ends. The count as the program writes it: decimal, no sign, no leading zero.
struct LeftOutLineAt {
  uint64_t count;
  size_t end;
};
inline std::optional<LeftOutLineAt> LeftOutLineStartingAt(std::string_view text, size_t at) {
  static constexpr std::string_view kOpen = "\n[... ";
  static constexpr std::string_view kClose = " bytes left out ...]\n";
  if (text.substr(at, kOpen.size()) != kOpen) return std::nullopt;
  const char* digits = text.data() + at + kOpen.size();
  uint64_t count = 0;
  auto [after, error] = std::from_chars(digits, text.data() + text.size(), count);
  if (error != std::errc() || (*digits == '0' && after - digits > 1)) return std::nullopt;
  const size_t close = static_cast<size_t>(after - text.data());
  if (text.substr(close, kClose.size()) != kClose) return std::nullopt;
  return LeftOutLineAt{count, close + kClose.size()};
}

// Calls found(at, line) for every place in text where a line of bytes left out starts, overlapping
// ones included, until it returns true.
template <typename Found>
void ForEachLeftOutLine(std::string_view text, Found found) {
  for (size_t at = text.find("\n[... "); at != std::string_view::npos;
       at = text.find("\n[... ", at + 1)) {
    std::optional<LeftOutLineAt> line = LeftOutLineStartingAt(text, at);
    if (line && found(at, *line)) return;
  }
}

// Where reported, a text that stands for a stream of total bytes, leaves bytes out: the first
// line that says so whose count makes beginning, count and end add up to total. A stream's
// own bytes may hold text like that line, but only the real one adds up (and no stream of
// record_streams.h holds a blank, which the line has). nullopt when no line adds up.
inline std::optional<LeftOut> FindLeftOut(std::string_view reported, uint64_t total) {
  std::optional<LeftOut> found;
  ForEachLeftOutLine(reported, [&](size_t at, const LeftOutLineAt& line) {
    LeftOut l{reported.substr(0, at), line.count, reported.substr(line.end)};
    if (l.beginning.size() + l.count + l.end.size() != total) return false;
    found = l;
    return true;
  });
  return found;
}

// How reported fails to stand for the stream passed: empty when it is passed whole, or a
// beginning of it, the line with the exact count left out, and an end of it longer than the
// beginning.
inline std::string LeftOutMismatch(std::string_view reported, std::string_view passed) {
  if (reported == passed) return "";
  auto first_difference = [](std::string_view a, std::string_view b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return std::to_string(i);
  };
  const std::string sizes =
      std::to_string(reported.size()) + " bytes for a stream of " + std::to_string(passed.size());
  const std::optional<LeftOut> l = FindLeftOut(reported, passed.size());
  if (!l) {
    return sizes + ": not the stream, first difference at " + first_difference(reported, passed) +
           ", and no line of bytes left out whose count adds up";
  }
  const std::string parts = std::to_string(l->beginning.size()) + " bytes of beginning, " +
                            std::to_string(l->count) + " left out, " +
                            std::to_string(l->end.size()) + " of end";
  if (l->count == 0) return sizes + ": " + parts + ", a line for nothing left out";
  if (!passed.starts_with(l->beginning)) {
    return sizes + ": " + parts + ", the beginning differs from the stream's at " +
           first_difference(l->beginning, passed);
  }
  if (!passed.ends_with(l->end)) {
    return sizes + ": " + parts + ", the end is not the stream's end";
  }
  if (l->end.size() <= l->beginning.size()) {
    return sizes + ": " + parts + ", the end is not the larger part";
  }
  return "";
}

}  // namespace testing_support
