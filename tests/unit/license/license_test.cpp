// Tests of the identity record reader: the ID, odd JSON and broken records.
#include "license/license.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "support/mem_fs.h"

namespace {

using license::Load;

// A stream handing out at most one byte per read, which puts a chunk boundary between every
// two bytes and shows how far the decoder read.
class TrickleFile final : public utils::File {
 public:
  // Takes the text by value and keeps it, so a temporary such as a concatenated string may be
  // passed.
  explicit TrickleFile(std::string content) : content_(std::move(content)) {}
  // Zero bytes without an error marks the end of the stream, and repeated reads there give the
  // same answer. The test for n == 0 comes first so that nothing is written to a buffer without
  // room.
  utils::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0 || pos_ == content_.size()) return {0, {}};
    buf[0] = content_[pos_++];
    return {1, {}};
  }
  utils::Error Close() override { return {}; }
  // Counts the bytes handed out. Since a read yields one byte however large the buffer is, this
  // shows exactly how far the reader went, with no read-ahead hidden in a larger chunk.
  size_t consumed() const { return pos_; }

 private:
  std::string content_;
  // Index of the next byte to hand out; it never passes content_.size().
  size_t pos_ = 0;
};

enum class Outcome { kOk, kEndOfInput, kUnexpectedEnd, kSyntax, kType, kOther };

// Turns an outcome into words so that a failed comparison prints readable text instead of a bare
// enum value. Callers wrap one side in std::string, because comparing two const char* would
// compare addresses.
const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kEndOfInput:
      return "end of input";
    case Outcome::kUnexpectedEnd:
      return "unexpected end of input";
    case Outcome::kSyntax:
      return "syntax error";
    case Outcome::kType:
      return "type error";
    // Covers kOther and gives every path a return value.
    default:
      return "other error";
  }
}

// Maps an error to the coarse outcome the tables state. Clean end of input is told by its kind,
// the other decoder errors by the start of their message, so the offset and details after it may
// vary: "syntax error at offset 9: ..." becomes kSyntax.
Outcome Classify(const utils::Error& e) {
  if (!e) return Outcome::kOk;
  if (e.kind() == utils::ErrorKind::kEndOfInput) return Outcome::kEndOfInput;
  std::string_view m = e.message();
  if (m.starts_with("unexpected end of input")) return Outcome::kUnexpectedEnd;
  if (m.starts_with("syntax error")) return Outcome::kSyntax;
  if (m.starts_with("type error")) return Outcome::kType;
  // Errors of the stream itself, such as a failed read, end up here; tests wanting a particular
  // one also check its errno.
  return Outcome::kOther;
}

// The UTF-8 bytes of U+FFFD, the replacement character. It has to be defined above kCases, whose
// rows use it while being initialised: objects in one source file are initialised in order of
// definition.
const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  // Shown through SCOPED_TRACE when the row fails, so it should identify the row by itself.
  const char* what;
  std::string input;
  Outcome want;
  std::string id;  // checked only when want is kOk
};

const Case kCases[] = {
    // Shapes that decode.
    {"plain id", R"({"id":"srv-1"})", Outcome::kOk, "srv-1"},
    {"white space around", " \t\r\n{ \"id\" :\n\"a\" } \n", Outcome::kOk, "a"},
    {"empty object", "{}", Outcome::kOk, ""},
    {"top-level null", "null", Outcome::kOk, ""},
    {"null then text", "null garbage", Outcome::kOk, ""},
    {"null glued to text", "nullx", Outcome::kOk, ""},
    {"no id member", R"({"name":"x"})", Outcome::kOk, ""},
    {"id null", R"({"id":null})", Outcome::kOk, ""},
    {"null keeps earlier id", R"({"id":"a","id":null})", Outcome::kOk, "a"},
    {"upper-case name", R"({"ID":"x"})", Outcome::kOk, "x"},
    {"mixed-case name", R"({"Id":"x"})", Outcome::kOk, "x"},
    {"other mixed case", R"({"iD":"x"})", Outcome::kOk, "x"},
    {"last duplicate wins", R"({"id":"a","id":"b"})", Outcome::kOk, "b"},
    {"folded after exact: last wins", R"({"id":"a","ID":"b"})", Outcome::kOk, "b"},
    {"exact after folded: last wins", R"({"ID":"b","id":"a"})", Outcome::kOk, "a"},
    {"escaped member name", R"({"i\u0064":"a"})", Outcome::kOk, "a"},
    {"near names do not match", R"({"idx":"a","i":"b","id ":"c"})", Outcome::kOk, ""},
    {"non-ASCII look-alike name", "{\"\xC4\xB1\x64\":\"a\"}", Outcome::kOk, ""},
    {"unknown members of every type",
     R"({"n":1.5e-3,"b":true,"f":false,"z":null,"s":"x","o":{"x":[null,{}]},"a":[],"id":"a"})",
     Outcome::kOk, "a"},
    {"nested id is not the record's", R"({"other":{"id":"no","deep":[{"id":"no"}]},"id":"yes"})",
     Outcome::kOk, "yes"},
    {"empty id", R"({"id":""})", Outcome::kOk, ""},
    // Only a number's form is checked, not whether a double can hold it.
    {"numbers beyond a double", R"({"n":1e400,"m":-1e999,"id":"a"})", Outcome::kOk, "a"},
    // Trailing text is never looked at.
    {"trailing garbage", R"({"id":"a"} xyz{{{ "unterminated)", Outcome::kOk, "a"},
    {"trailing brace", R"({"id":"a"}})", Outcome::kOk, "a"},
    {"second value", R"({"id":"a"}{"id":"b"})", Outcome::kOk, "a"},
    // Unescaping.
    {"simple escapes", R"({"id":"q\"b\\s\/b\bf\fn\nr\rt\t"})", Outcome::kOk,
     "q\"b\\s/b\bf\fn\nr\rt\t"},
    {"\\u escapes", R"({"id":"\u0041\u00e9\u20AC"})", Outcome::kOk, "A\xC3\xA9\xE2\x82\xAC"},
    {"\\u0000", R"({"id":"a\u0000b"})", Outcome::kOk, std::string("a\0b", 3)},
    {"surrogate pair joined", R"({"id":"\ud83d\ude00"})", Outcome::kOk, "\xF0\x9F\x98\x80"},
    {"upper-case hex pair", R"({"id":"\uD83D\uDE00"})", Outcome::kOk, "\xF0\x9F\x98\x80"},
    {"lone high surrogate", R"({"id":"\ud83d"})", Outcome::kOk, kFffd},
    {"high surrogate then letter", R"({"id":"\ud83dx"})", Outcome::kOk, kFffd + "x"},
    {"high surrogate then escape", R"({"id":"\ud83d\n"})", Outcome::kOk, kFffd + "\n"},
    {"high surrogate then BMP escape", R"({"id":"\ud83d\u0041"})", Outcome::kOk, kFffd + "A"},
    {"lone low surrogate", R"({"id":"\ude00"})", Outcome::kOk, kFffd},
    {"two highs then a low", R"({"id":"\ud83d\ud83d\ude00"})", Outcome::kOk,
     kFffd + "\xF0\x9F\x98\x80"},
    {"low then high", R"({"id":"\ude00\ud83d"})", Outcome::kOk, kFffd + kFffd},
    // Raw bytes: valid UTF-8 kept, every byte that begins no valid sequence replaced.
    {"valid multi-byte", "{\"id\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", Outcome::kOk,
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"stray byte",
     "{\"id\":\"a\xFF"
     "b\"}",
     Outcome::kOk, "a" + kFffd + "b"},
    {"broken sequence",
     "{\"id\":\"\xE2\x82"
     "A\"}",
     Outcome::kOk, kFffd + kFffd + "A"},
    {"lone continuation", "{\"id\":\"\x80\"}", Outcome::kOk, kFffd},
    {"overlong", "{\"id\":\"\xC0\x80\"}", Outcome::kOk, kFffd + kFffd},
    {"encoded surrogate", "{\"id\":\"\xED\xA0\x80\"}", Outcome::kOk, kFffd + kFffd + kFffd},
    {"above U+10FFFF", "{\"id\":\"\xF4\x90\x80\x80\"}", Outcome::kOk,
     kFffd + kFffd + kFffd + kFffd},
    {"sequence cut by the quote", "{\"id\":\"\xF0\x9F\x98\"}", Outcome::kOk, kFffd + kFffd + kFffd},
    {"sequence cut by an escape", "{\"id\":\"\xC3\\n\"}", Outcome::kOk, kFffd + "\n"},
    {"lead byte then lead byte", "{\"id\":\"\xC3\xC3\xA9\"}", Outcome::kOk, kFffd + "\xC3\xA9"},
    // End of input.
    {"empty stream", "", Outcome::kEndOfInput, ""},
    {"white space only", " \t\r\n ", Outcome::kEndOfInput, ""},
    {"open brace only", "{", Outcome::kUnexpectedEnd, ""},
    {"cut after name", R"({"id")", Outcome::kUnexpectedEnd, ""},
    {"cut after colon", R"({"id":)", Outcome::kUnexpectedEnd, ""},
    {"cut inside string", R"({"id":"ab)", Outcome::kUnexpectedEnd, ""},
    {"cut inside escape", R"({"id":"\u12)", Outcome::kUnexpectedEnd, ""},
    {"cut before closing brace", R"({"id":"a")", Outcome::kUnexpectedEnd, ""},
    {"cut after comma", R"({"id":"a",)", Outcome::kUnexpectedEnd, ""},
    {"cut inside unknown member", R"({"x":[1,{"y":)", Outcome::kUnexpectedEnd, ""},
    {"cut literal", "nul", Outcome::kUnexpectedEnd, ""},
    {"cut number", "-", Outcome::kUnexpectedEnd, ""},
    {"cut fraction", "1.", Outcome::kUnexpectedEnd, ""},
    {"cut array", "[1,", Outcome::kUnexpectedEnd, ""},
    // Syntax.
    {"byte-order mark", "\xEF\xBB\xBF{\"id\":\"a\"}", Outcome::kSyntax, ""},
    {"byte-order mark after space", " \xEF\xBB\xBF{}", Outcome::kSyntax, ""},
    {"form feed is not white space", "\f{}", Outcome::kSyntax, ""},
    {"unquoted name", "{id:\"a\"}", Outcome::kSyntax, ""},
    {"single quotes", "{'id':'a'}", Outcome::kSyntax, ""},
    {"trailing comma", R"({"id":"a",})", Outcome::kSyntax, ""},
    {"missing colon", R"({"id" "a"})", Outcome::kSyntax, ""},
    {"missing comma", R"({"id":"a" "b":1})", Outcome::kSyntax, ""},
    {"raw tab in string", "{\"id\":\"a\tb\"}", Outcome::kSyntax, ""},
    {"raw newline in string", "{\"id\":\"a\nb\"}", Outcome::kSyntax, ""},
    {"unknown escape", R"({"id":"\x41"})", Outcome::kSyntax, ""},
    {"bad hex digit", R"({"id":"\u12g4"})", Outcome::kSyntax, ""},
    {"bad escape after high surrogate", R"({"id":"\ud83d\q"})", Outcome::kSyntax, ""},
    {"leading zero", R"({"a":01})", Outcome::kSyntax, ""},
    {"plus sign", R"({"a":+1})", Outcome::kSyntax, ""},
    {"bare fraction", R"({"a":.5})", Outcome::kSyntax, ""},
    {"empty fraction", R"({"a":1.})", Outcome::kSyntax, ""},
    {"empty exponent", R"({"a":1e})", Outcome::kSyntax, ""},
    {"bad literal in member", R"({"a":tru})", Outcome::kSyntax, ""},
    {"bad literal in id", R"({"id":nul})", Outcome::kSyntax, ""},
    {"missing array comma", R"({"a":[1 2]})", Outcome::kSyntax, ""},
    {"array trailing comma", R"({"a":[1,]})", Outcome::kSyntax, ""},
    {"mismatched bracket", R"({"a":[1}})", Outcome::kSyntax, ""},
    {"broken top-level literal", "nulx", Outcome::kSyntax, ""},
    {"comment", "/* */{}", Outcome::kSyntax, ""},
    {"stray character", "x", Outcome::kSyntax, ""},
    {"closing brace first", "}", Outcome::kSyntax, ""},
    // Type.
    {"top-level string", R"("abc")", Outcome::kType, ""},
    {"top-level number", "42", Outcome::kType, ""},
    {"top-level number then text", "123abc", Outcome::kType, ""},
    {"top-level number beyond a double", "1e400", Outcome::kType, ""},
    {"top-level boolean", "true", Outcome::kType, ""},
    {"top-level array", R"([{"id":"x"}])", Outcome::kType, ""},
    {"numeric id", R"({"id":5})", Outcome::kType, ""},
    {"boolean id", R"({"id":true})", Outcome::kType, ""},
    {"object id", R"({"id":{"v":"a"}})", Outcome::kType, ""},
    {"array id", R"({"id":["a"]})", Outcome::kType, ""},
    {"type error is not undone by a later id", R"({"id":5,"id":"x"})", Outcome::kType, ""},
    {"upper-case name of the wrong type", R"({"ID":1})", Outcome::kType, ""},
    // A syntax error or cut anywhere in the value outranks a type error.
    {"syntax after type error", R"({"id":5, ]})", Outcome::kSyntax, ""},
    {"cut after type error", R"({"id":5,)", Outcome::kUnexpectedEnd, ""},
    {"cut top-level array", "[1,2", Outcome::kUnexpectedEnd, ""},
    {"bad top-level array", "[1,2}", Outcome::kSyntax, ""},
};

// Judges one row for both table tests. It uses EXPECT rather than ASSERT, so a bad row is reported
// and the caller's loop goes on.
void Check(const Case& c, const utils::Result<license::IdentityRecord>& r) {
  EXPECT_EQ(Name(Classify(r.error)), std::string(Name(c.want))) << r.error.message();
  // After a failure the contents of the record are left unchecked; the tests promise nothing about
  // them.
  if (c.want == Outcome::kOk) {
    EXPECT_EQ(r.value.ID, c.id);
  }
}

TEST(LoadTest, DecodesByTheRecordRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new file system for each row, so that "/r" never carries over content from the row before.
    testing_support::MemFs fs;
    fs.AddFile("/r", c.input);
    auto [file, err] = fs.Open("/r");
    // Must precede the dereference of file below. Unlike EXPECT, a failure here leaves the test at
    // once and skips the remaining rows.
    ASSERT_FALSE(err);
    Check(c, Load(*file));
  }
}

// The same table with a chunk boundary between every two bytes, and proof that nothing
// past the end of an object is read.
TEST(LoadTest, SameResultsWhenTheStreamTrickles) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Escapes, surrogate pairs, multi-byte characters and literals are all split across reads
    // here, so a decoder that needs them whole in one chunk fails rows that pass in the test
    // above.
    TrickleFile file(c.input);
    Check(c, Load(file));
  }
}

TEST(LoadTest, StopsReadingAtTheEndOfTheObject) {
  // The "}" inside the nested string must not be taken for the end of the object, and the leading
  // space counts towards the bytes consumed.
  const std::string object = R"( {"id":"a","x":[1,{"y":"}"}]})";
  // The appended text directly follows the closing brace, so reading even one byte too many shows
  // in consumed().
  TrickleFile file(object + "\"never read");
  auto r = Load(file);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value.ID, "a");
  // Equality works in both directions: the reader must take the closing brace, the 29th byte, and
  // nothing after it.
  EXPECT_EQ(file.consumed(), object.size());
}

// Checks that a failing read surfaces as the stream's own error and isn't mistaken for the end of
// the input, and that a failure beyond the value goes unnoticed.
TEST(LoadTest, StreamErrors) {
  struct StreamCase {
    const char* what;
    std::string before_failure;
    Outcome want;  // kOther: the stream's own error
    std::string id;
  };
  // White space followed by a failure wants the stream error, though white space followed by a
  // normal end is kEndOfInput in kCases. "null" is complete at its fourth byte, while "5" could
  // still continue, so only the number needs the read that fails.
  const StreamCase cases[] = {
      {"fails at once", "", Outcome::kOther, ""},
      {"fails after white space", "  ", Outcome::kOther, ""},
      {"fails inside the object", R"({"id":"a)", Outcome::kOther, ""},
      // The end of a number shows only in the byte after it.
      {"fails after a top-level number", "5", Outcome::kOther, ""},
      // The value ended before the failure, which is therefore never met.
      {"fails after the object", R"({"id":"a"})", Outcome::kOk, "a"},
      {"fails after null", "null", Outcome::kOk, ""},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::MemFs fs;
    fs.AddReadFailure("/r", c.before_failure);
    auto [file, err] = fs.Open("/r");
    ASSERT_FALSE(err);
    auto r = Load(*file);
    EXPECT_EQ(Name(Classify(r.error)), std::string(Name(c.want))) << r.error.message();
    // kOther is the catch-all of Classify, so the errno is what proves that the error came from
    // the stream.
    if (c.want == Outcome::kOther) {
      EXPECT_EQ(r.error.sys_errno(), EIO);
    }
    if (c.want == Outcome::kOk) {
      EXPECT_EQ(r.value.ID, c.id);
    }
  }
}

// Opening a directory succeeds here and the error appears only on reading, so Load has to pass it
// on with its errno intact.
TEST(LoadTest, ReadingADirectoryFailsWithItsError) {
  testing_support::MemFs fs;
  fs.AddDirectory("/d");
  auto [file, err] = fs.Open("/d");
  ASSERT_FALSE(err);
  auto r = Load(*file);
  EXPECT_EQ(r.error.sys_errno(), EISDIR);
}

// Nesting is bounded at 10000 levels, counting the outermost value, and reported as a syntax
// error rather than paid for with stack; far deeper input fails the same way.
TEST(LoadTest, NestingDepthIsBounded) {
  struct DepthCase {
    const char* what;
    std::string input;
    Outcome want;
  };
  // Builds n nested arrays, properly closed: arrays(2) is "[[]]".
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The rows sit on both sides of the limit. 10000 arrays pass the depth check and fail only for
  // being a top-level array, a type error; one more is a syntax error. In a record the object
  // itself is level one, so 9999 arrays inside it fit and 10000 don't.
  const DepthCase cases[] = {
      {"10000 arrays", arrays(10000), Outcome::kType},
      {"10001 arrays", arrays(10001), Outcome::kSyntax},
      {"record plus 9999", "{\"x\":" + arrays(9999) + ",\"id\":\"a\"}", Outcome::kOk},
      {"record plus 10000", "{\"x\":" + arrays(10000) + ",\"id\":\"a\"}", Outcome::kSyntax},
      {"a million open", std::string(1000000, '['), Outcome::kSyntax},
      {"a million objects open",
       "{\"id\":\"a\",\"x\":" +
           [] {
             std::string s;
             // Each round opens another object as the value of "k" and none is closed. The row
             // still wants a syntax error, not an unexpected end, which shows that the limit is
             // hit before the input runs out.
             for (int i = 0; i < 1000000; ++i) s += "{\"k\":";
             return s;
           }(),
       Outcome::kSyntax},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::MemFs fs;
    fs.AddFile("/r", c.input);
    auto [file, err] = fs.Open("/r");
    ASSERT_FALSE(err);
    auto r = Load(*file);
    EXPECT_EQ(Name(Classify(r.error)), std::string(Name(c.want))) << r.error.message();
    // The one accepted row has the ID "a" after its deep member, so this also shows that decoding
    // carries on correctly after deep nesting.
    if (c.want == Outcome::kOk) {
      EXPECT_EQ(r.value.ID, "a");
    }
  }
}

// Pins the exact wording, which Classify relies on for its prefix. Offsets count from zero:
// {"id":"a" fills 0 to 8, so the control byte is at 9. Being unprintable, it is named by its hex
// value.
TEST(LoadTest, SyntaxErrorNamesTheOffendingByte) {
  TrickleFile file("{\"id\":\"a\"\x01}");
  auto r = Load(file);
  EXPECT_EQ(r.error.message(),
            "syntax error at offset 9: invalid character byte 0x01 after object key:value pair");
}

}  // namespace
