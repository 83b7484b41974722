// The failure report's body as the collection service receives it, for every kind of output;
// output past the collection service's event limit, cut to fit it; a collector that stops
// reading partway; the supervisor's peak memory for a large report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "support/patterns.h"
#include "support/record_streams.h"
#include "support/report_message.h"
#include "utf8_reference.h"

namespace {

using e2e::Collector;
using e2e::kDsnFile;
using e2e::ReportingSandbox;
using e2e::Sandbox;
using json = nlohmann::json;
using testing_support::Fill;
using testing_support::kMaxEventBytes;
using testing_support::Stream;
using testing_support::Unhex;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

// The command as the report quotes it, for arguments of plain printable ASCII.
std::string Quoted(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? " \"" : "\"") + argv[i] + "\"";
  return out + "]";
}

// The body is checked as the collection service reads it: it must parse as JSON (a raw
// control byte or invalid UTF-8 in a string does not), and its message, decoded, must be the
// command's output by the rules the README gives, worked out here apart from the program's
// own encoder: each byte that begins no valid UTF-8 sequence becomes one U+FFFD, every other
// byte (control bytes, NUL and DEL included) stays as the command wrote it.
TEST(ReportBody, IsTheWholeEncodingForEveryKindOfOutput) {
  E2E_REQUIRE_SANDBOX();
  // The copy keeps a stream's first 256 KiB apart from the rest.
  const std::string line = "2026-12-15 12:00:00 scan: /var/lib/x OK\n";
  const std::string line_hex = e2e::Hex(line);
  std::string every_control_byte;
  for (int c = 0; c < 0x20; ++c) every_control_byte += static_cast<char>(c);
  every_control_byte += '\x7f';
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // child_helper's, before "exit 3"
    std::string out, err;
  } cases[] = {
      {"plain text",
       {"outhex", "68656c6c6f0a", "err", "warning: 90% full"},
       "hello\n",
       "warning: 90% full"},
      {"invalid bytes",
       {"outhex", "fffec0afeda080f490808080", "fill", "100000", "ff"},
       Unhex("fffec0afeda080f490808080") + Fill(100000, "\xff"),
       ""},
      {"control characters",
       {"fill", "100000", "1b00", "outhex", "011f7f225c09", "err", "done"},
       Fill(100000, std::string("\x1b\0", 2)) + Unhex("011f7f225c09"),
       "done"},
      {"every control byte and DEL",
       {"outhex", e2e::Hex(every_control_byte), "fill", "70000", e2e::Hex(every_control_byte)},
       every_control_byte + Fill(70000, every_control_byte),
       ""},
      {"a sequence across the end of the copy's beginning",
       {"fill", "262143", "61", "outhex", "e282ac", "fill", "131068", "62", "outhex", "f09f9880"},
       Fill(262143, "a") + "\xe2\x82\xac" + Fill(131068, "b") + "\xf0\x9f\x98\x80",
       ""},
      {"output that ends inside a sequence", {"out", "x", "outhex", "f09f98"}, "x\xf0\x9f\x98", ""},
      {"empty output", {}, "", ""},
      {"nearly the event limit", {"fill", "900000", line_hex}, Fill(900000, line), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportingSandbox box;
    std::vector<std::string> argv = {CHILD_HELPER};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    argv.insert(argv.end(), {"exit", "3"});
    e2e::RunResult r = box.Run(argv);
    EXPECT_TRUE(r.Exited(3)) << r.Describe().substr(0, 300);
    EXPECT_TRUE(r.out == c.out) << "standard output was not passed through intact";
    EXPECT_EQ(r.err, c.err);

    auto requests = box.collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    EXPECT_EQ(requests[0].headers["content-length"], std::to_string(body.size()));
    json event;
    try {
      event = json::parse(body);
    } catch (const json::parse_error& e) {
      FAIL() << "the body is not JSON: " << e.what();
    }
    ASSERT_TRUE(event["message"].is_string());
    std::string message = event["message"];
    std::string want = fuzz_reference::ReplaceInvalidUtf8(
        "Command " + Quoted(argv) + " returned non-zero code 3, \n\t\tStdout: " + c.out +
        ",\n\t\tStderr: " + c.err + "\n");
    ASSERT_EQ(message.size(), want.size());
    EXPECT_TRUE(message == want)
        << "first difference at byte "
        << std::mismatch(message.begin(), message.end(), want.begin()).first - message.begin();
  }
}

// --- Output past the event limit.

// A number as child_helper's steps take it, in as many digits whatever its value, so that the
// command line the report quotes is as long for every size.
std::string Padded(size_t n) {
  std::string digits = std::to_string(n);
  return std::string(digits.size() < 12 ? 12 - digits.size() : 0, '0') + digits;
}

// The size of printable ASCII in a JSON string: a quote and a backslash take two bytes.
size_t AsciiJsonSize(char c) { return c == '"' || c == '\\' ? 2 : 1; }

// The n bytes of stream s that child_helper's "streams large" writes.
std::string StreamBytes(Stream s, uint64_t n) {
  return testing_support::WriteStream(s, "large", n)->bytes;
}
size_t AsciiJsonSize(std::string_view text) {
  size_t size = 0;
  for (char c : text) size += AsciiJsonSize(c);
  return size;
}

// How a stream of output is to be reported.
enum class Shown { kWhole, kCut };

// The size bytes take in the message, each that begins no valid UTF-8 sequence as U+FFFD, up
// to `upto` of that size: the offset in bytes where the count reached it, and the count.
std::pair<size_t, size_t> ReportedSizeUpTo(std::string_view bytes, size_t upto) {
  size_t at = 0, size = 0;
  while (at < bytes.size() && size < upto) {
    size_t n = fuzz_reference::Utf8SequenceAt(bytes, at);
    size += n ? n : 3;
    at += n ? n : 1;
  }
  return {at, size};
}

// How many bytes of the beginning of `written` the reported text stands for; nullopt when
// it stands for no beginning of it.
std::optional<size_t> ReportedPrefix(std::string_view written, std::string_view text) {
  auto [at, size] = ReportedSizeUpTo(written, text.size());
  if (size != text.size() || fuzz_reference::ReplaceInvalidUtf8(written.substr(0, at)) != text) {
    return std::nullopt;
  }
  return at;
}

// The same for the end of `written`. A cut never splits a sequence, so the end begins where
// one begins when written is read from its start.
std::optional<size_t> ReportedSuffix(std::string_view written, std::string_view text) {
  const size_t total = ReportedSizeUpTo(written, SIZE_MAX).second;
  if (text.size() > total) return std::nullopt;
  auto [at, size] = ReportedSizeUpTo(written, total - text.size());
  if (size != total - text.size() ||
      fuzz_reference::ReplaceInvalidUtf8(written.substr(at)) != text) {
    return std::nullopt;
  }
  return written.size() - at;
}

// Where two texts first differ, for failure messages.
size_t FirstDifference(std::string_view a, std::string_view b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                             a.begin());
}

// Checks a stream's text in the message against the bytes the stream wrote: whole, or its
// beginning, the exact count of bytes left out and its end, the end the larger part.
void ExpectStream(const std::string& name, const std::string& text, const std::string& written,
                  Shown shown) {
  SCOPED_TRACE(name);
  testing_support::ReportedStream got = testing_support::ParseReportedStream(text);
  if (shown == Shown::kWhole) {
    EXPECT_FALSE(got.left_out) << "cut, " << *got.left_out << " bytes left out of "
                               << written.size();
    std::string want = fuzz_reference::ReplaceInvalidUtf8(written);
    EXPECT_EQ(text.size(), want.size());
    EXPECT_TRUE(text == want) << "first difference at byte " << FirstDifference(text, want);
    return;
  }
  ASSERT_TRUE(got.left_out) << "not cut: " << text.size() << " bytes for " << written.size()
                            << " written";
  std::optional<size_t> beginning = ReportedPrefix(written, got.beginning);
  std::optional<size_t> end = ReportedSuffix(written, got.end);
  ASSERT_TRUE(beginning) << "the beginning (" << got.beginning.size()
                         << " bytes) is not the stream's";
  ASSERT_TRUE(end) << "the end (" << got.end.size() << " bytes) is not the stream's";
  EXPECT_GT(*beginning, 0u);
  EXPECT_EQ(*beginning + *got.left_out + *end, written.size())
      << *beginning << " bytes of beginning, " << *got.left_out << " left out, " << *end
      << " bytes of end";
  EXPECT_GT(got.end.size(), got.beginning.size()) << "the end is to be the larger part";
}

// Checks the report a run of child_helper with these steps (and "exit 3") sent: JSON within
// the limit, its message laid out as ever, each stream shown as wanted. A cut report leaves
// little of the limit unused: the pieces' room is counted in bytes as encoded, and a cut
// moves back to a line's end by a few KiB at most.
void ExpectReport(const Collector::Request& request, const std::vector<std::string>& argv,
                  const std::string& out, Shown out_shown, const std::string& err,
                  Shown err_shown) {
  const std::string& body = request.body;
  EXPECT_LE(body.size(), kMaxEventBytes);
  json event;
  try {
    event = json::parse(body);
  } catch (const json::parse_error& e) {
    FAIL() << "the body is not JSON: " << e.what();
  }
  ASSERT_TRUE(event["message"].is_string());
  auto message = testing_support::ParseReportMessage(event["message"].get<std::string>());
  ASSERT_TRUE(message) << "not laid out as a failure message: "
                       << event["message"].get<std::string>().substr(0, 300);
  EXPECT_EQ(message->command, Quoted(argv));
  EXPECT_EQ(message->code, 3);
  ExpectStream("standard output", message->out, out, out_shown);
  ExpectStream("standard error", message->err, err, err_shown);
  if (out_shown == Shown::kCut || err_shown == Shown::kCut) {
    EXPECT_GE(body.size(), kMaxEventBytes - kMaxEventBytes / 8) << "the limit's room went unused";
  }
}

// A run of child_helper with these steps, then "exit 3", in box; its argv.
std::vector<std::string> RunFailing(ReportingSandbox& box, std::vector<std::string> steps,
                                    const std::string& out, const std::string& err) {
  std::vector<std::string> argv = {CHILD_HELPER};
  argv.insert(argv.end(), steps.begin(), steps.end());
  argv.insert(argv.end(), {"exit", "3"});
  e2e::RunResult r = box.Run(argv);
  EXPECT_TRUE(r.Exited(3)) << r.Describe().substr(0, 300);
  EXPECT_TRUE(r.out == out) << "standard output was not passed through intact";
  EXPECT_TRUE(r.err == err) << "standard error was not passed through intact";
  return argv;
}

// Bodies of one byte under the limit and of the limit itself are sent whole; one byte more
// and the report is cut to fit. Everything in the body but the output is as long in every
// run in one sandbox (the command line too: its sizes take as many digits each time), so a
// run with little output tells what the rest takes.
TEST(ReportBody, IsWholeUpToTheLimitAndCutPastIt) {
  E2E_REQUIRE_SANDBOX();
  ReportingSandbox box;
  const size_t err_size = 100;
  auto steps = [](size_t out_size, size_t err_size) -> std::vector<std::string> {
    return {"streams", "large", Padded(out_size), Padded(err_size)};
  };
  const std::string err = StreamBytes(Stream::kErr, err_size);
  const std::string small_out = StreamBytes(Stream::kOut, 100);
  auto argv = RunFailing(box, steps(100, err_size), small_out, err);
  auto requests = box.collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  ExpectReport(requests[0], argv, small_out, Shown::kWhole, err, Shown::kWhole);
  ASSERT_FALSE(HasFailure()) << "the run that measures the rest of the body failed";
  const size_t rest = requests[0].body.size() - AsciiJsonSize(small_out) - err.size();

  // The standard output stream's alphabet holds a backslash, two bytes in the body: the
  // stream is made as long as fits, and standard error takes the byte that may be left over.
  struct Case {
    const char* name;
    size_t body;
    Shown out_shown;
  } cases[] = {
      {"a body one byte under the limit", kMaxEventBytes - 1, Shown::kWhole},
      {"a body of the limit", kMaxEventBytes, Shown::kWhole},
      {"a body one byte over the limit", kMaxEventBytes + 1, Shown::kCut},
  };
  size_t sent = requests.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t out_room = c.body - rest - err_size;
    // The longest stream that fits: a stream's last record, and so its bytes, depend on its
    // length, so each length is made and measured.
    size_t lo = 0, hi = out_room;
    while (lo < hi) {
      size_t mid = (lo + hi + 1) / 2;
      if (AsciiJsonSize(StreamBytes(Stream::kOut, mid)) <= out_room) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    const std::string out = StreamBytes(Stream::kOut, lo);
    const size_t encoded = AsciiJsonSize(out);
    const std::string case_err = StreamBytes(Stream::kErr, err_size + out_room - encoded);
    argv = RunFailing(box, steps(out.size(), case_err.size()), out, case_err);
    requests = box.collector.requests();
    ASSERT_EQ(requests.size(), ++sent);
    if (c.out_shown == Shown::kWhole) {
      EXPECT_EQ(requests.back().body.size(), c.body);
    }
    ExpectReport(requests.back(), argv, out, c.out_shown, case_err, Shown::kWhole);
  }
}

// Output that does not fit is cut, each stream to its beginning and end with the count of
// bytes left out between them; a stream that needs less than half the room is whole beside
// one that is cut, which takes the rest.
TEST(ReportBody, OutputPastTheLimitIsCutToItsBeginningAndEnd) {
  E2E_REQUIRE_SANDBOX();
  const size_t limit = kMaxEventBytes;
  const size_t huge = 5 * limit;
  std::string control_bytes;  // six bytes each in the body, but for \b, \t, \n, \f and \r
  for (int c = 0; c < 0x20; ++c) control_bytes += static_cast<char>(c);
  const std::string invalid = "\xff\xfe\xc0\xaf\n";  // U+FFFD, three bytes, for all but the \n
  auto streams = [](size_t out, size_t err) -> std::vector<std::string> {
    return {"streams", "large", std::to_string(out), std::to_string(err)};
  };
  auto out_of = [](size_t n) { return StreamBytes(Stream::kOut, n); };
  auto err_of = [](size_t n) { return StreamBytes(Stream::kErr, n); };
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // child_helper's, before "exit 3"
    std::string out;
    Shown out_shown;
    std::string err;
    Shown err_shown;
  } cases[] = {
      {"control bytes: half the limit written, over twice the limit encoded",
       {"fill", std::to_string(limit / 2), e2e::Hex(control_bytes)},
       Fill(limit / 2, control_bytes),
       Shown::kCut,
       "",
       Shown::kWhole},
      {"invalid UTF-8: half the limit written, more than the limit encoded",
       {"fill", std::to_string(limit / 2), e2e::Hex(invalid)},
       Fill(limit / 2, invalid),
       Shown::kCut,
       "",
       Shown::kWhole},
      {"short standard error beside huge standard output", streams(huge, 100), out_of(huge),
       Shown::kCut, err_of(100), Shown::kWhole},
      {"short standard output beside huge standard error", streams(100, huge), out_of(100),
       Shown::kWhole, err_of(huge), Shown::kCut},
      {"standard error just under half the room beside huge standard output",
       streams(huge, limit * 45 / 100), out_of(huge), Shown::kCut, err_of(limit * 45 / 100),
       Shown::kWhole},
      {"both huge", streams(huge, huge), out_of(huge), Shown::kCut, err_of(huge), Shown::kCut},
      {"both just over half the room", streams(limit * 6 / 10, limit * 6 / 10),
       out_of(limit * 6 / 10), Shown::kCut, err_of(limit * 6 / 10), Shown::kCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportingSandbox box;
    auto argv = RunFailing(box, c.steps, c.out, c.err);
    auto requests = box.collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    ExpectReport(requests[0], argv, c.out, c.out_shown, c.err, c.err_shown);
  }
}

// A collector that reads the request's first `limit` bytes, then neither reads nor answers
// (or, with hang_up, resets the connection) until the test ends.
class PartialReader {
 public:
  PartialReader(size_t limit, bool hang_up) {
    listener_.Serve([this, limit, hang_up](int fd) {
      read_ = testing_support::ReadUpTo(fd, limit);
      if (hang_up) {
        testing_support::ResetOnClose(fd);
      } else {
        while (!listener_.stopping()) std::this_thread::sleep_for(10ms);
      }
    });
  }
  int port() const { return listener_.port(); }
  int accepted() const { return listener_.connections(); }
  size_t read() const { return read_; }

 private:
  std::atomic<size_t> read_{0};
  e2e::Listener listener_;
};

// 8 MiB of ESC bytes: a 48 MiB body, of which the collector takes 1 MiB. One that stops
// reading holds the exit back by the report's bound; one that hangs up ends the report at
// once.
TEST(ReportBody, ACollectorThatStopsPartwayIsGivenUpWithinTheBound) {
  E2E_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    bool hang_up;
    std::chrono::seconds at_least, at_most;
  } cases[] = {
      {"stops reading and never answers", false, 29s, 35s},
      {"hangs up", true, 0s, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialReader peer(kMiB, c.hang_up);
    Sandbox box;
    box.WriteFile(kDsnFile, e2e::LocalDsn(peer.port()));
    e2e::RunResult r = box.Run({CHILD_HELPER, "fill", std::to_string(8 * kMiB), "1b", "exit", "5"});
    EXPECT_TRUE(r.Exited(5)) << r.Describe().substr(0, 300);
    EXPECT_EQ(r.out.size(), 8 * kMiB);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.read(), kMiB);
    EXPECT_GE(r.elapsed, c.at_least);
    EXPECT_LE(r.elapsed, c.at_most);
  }
}

// The supervisor's peak resident set, as child_helper's "rss" step measures it, does not grow
// with the output: 64 MiB of it peaks within 8 MiB of 1 KiB, for a command that succeeds and
// for one that fails and is reported (its body within the limit). No timing.
TEST(ReportBody, PeakMemoryDoesNotGrowWithTheOutput) {
  E2E_REQUIRE_SANDBOX();
#if defined(SUPERVISOR_SANITIZED)
  // A sanitizer's shadow memory and allocator make the figures meaningless.
  GTEST_SKIP() << "peak memory is measured in builds without a sanitizer";
#endif
  // Under user-mode emulation the figure is the emulator's.
  if (e2e::UnderEmulation()) GTEST_SKIP() << "peak memory is not measured under emulation";
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"log lines", "7363616e3a202f7661722f6c69622f66696c652e646174204f4b0a"},
      {"control characters", "1b"},  // six bytes in the body for each
  };
  for (const auto& c : cases) {
    for (int code : {0, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", exit " + std::to_string(code));
      long peak[2] = {0, 0};  // KiB: 1 KiB of output, 64 MiB
      const size_t sizes[2] = {1024, 64 * kMiB};
      for (int i = 0; i < 2; ++i) {
        ReportingSandbox box;
        std::string file = box.dir() + "/rss";
        // The build under test, as every variant runs it (a loader, a filter in front).
        std::vector<std::string> argv = {CHILD_HELPER, "rss", file};
        for (const std::string& word : e2e::SupervisorCommand()) argv.push_back(word);
        argv.insert(argv.end(), {CHILD_HELPER, "fill", std::to_string(sizes[i]), c.hex, "exit",
                                 std::to_string(code)});
        e2e::RunResult r = box.RunProgram(argv);
        EXPECT_TRUE(r.Exited(code)) << r.Describe().substr(0, 300);
        EXPECT_EQ(r.out.size(), sizes[i]);
        auto requests = box.collector.requests();
        ASSERT_EQ(requests.size(), code ? 1u : 0u);
        if (code) {
          EXPECT_LE(requests[0].body.size(), kMaxEventBytes);
        }
        std::ifstream(file) >> peak[i];
        ASSERT_GT(peak[i], 0);
      }
      EXPECT_LE(peak[1] - peak[0], 8 * 1024)
          << "peak " << peak[1] << " KiB for 64 MiB of output, " << peak[0] << " KiB for 1 KiB";
    }
  }
}

}  // namespace
