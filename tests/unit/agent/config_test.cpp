// Tests of the agent configuration reader: keys, types, defaults and broken files.
#include "agent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/mem_fs.h"
#include "support/scoped_hook.h"

namespace agent {

// Feeds YAML text to ReadConfig through an in-memory file system and compares the configuration
// and the error it returns with what is expected. The fixture binds appFs to its own MemFs; Read
// stores a text there, reads it through ReadConfig and checks that no file stays open. A type
// error leaves the rest of the document decoded, while malformed or refused input gives
// defaultConfig, and the tests tell these two outcomes apart. PrintTo makes gtest show the field
// values when a comparison fails, and it stands in the namespace of Config so that gtest finds it
// by argument-dependent lookup.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{NumDays=" << c.IncidentLogging.NumDays << " Limit=" << c.IncidentLogging.Limit
      << " EnableScanInotify=" << c.MalwareScanning.EnableScanInotify
      << " OptimizeRealtimeScan=" << c.MalwareScanning.OptimizeRealtimeScan
      << " Enable=" << c.ErrorReporting.Enable << "}";
}

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// What a document that is only a null must give. It is not defaultConfig, which has 100 days, a
// limit of 100000 and error reporting on, so the tests can tell a null document from an empty
// file.
constexpr Config kZero{};

Config Days(int64_t days) {
  // Starting from the defaults makes one equality check cover the other fields too: Days(7) also
  // demands the limit of 100000 and error reporting still on.
  Config c = defaultConfig;
  c.IncidentLogging.NumDays = days;
  return c;
}

// Sets both logging fields and leaves the other sections at their defaults, so Logging(0, 0) still
// has error reporting on and differs from kZero.
Config Logging(int64_t days, int64_t limit) {
  Config c = defaultConfig;
  c.IncidentLogging = {days, limit};
  return c;
}

// Error reporting is on by default, so only Reporting(false) shows that a document had an effect;
// Reporting(true) would equal defaultConfig.
Config Reporting(bool enable) {
  Config c = defaultConfig;
  c.ErrorReporting.Enable = enable;
  return c;
}

class ConfigTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/etc/agent.config";

  // The table tests call this many times on one fixture and always with the same path, so AddFile
  // has to replace the text of the case before.
  utils::Result<Config> Read(const std::string& content) {
    fs_->AddFile(kPath, content);
    return ReadAndCheckClosed();
  }

  // Tests call this directly when they have put something other than a plain readable file at
  // kPath, or nothing at all.
  utils::Result<Config> ReadAndCheckClosed() {
    auto r = ReadConfig(kPath);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. The check runs after failed reads as well, so error paths must
    // close the file too.
    EXPECT_EQ(fs_->open_count(), 0) << "the file was left open";
    return r;
  }

  // Declared before hook_, which is initialised from it. Destruction runs the other way round, so
  // appFs has its old binding back before this pointer is released. It keeps the MemFs type
  // because the tests need AddFile, open_count and opened.
  std::shared_ptr<testing_support::MemFs> fs_ = std::make_shared<testing_support::MemFs>();
  // The template argument is spelled out because deduction does not work for a non-static data
  // member. It is the type of appFs, a pointer to the base class, to which fs_ converts.
  testing_support::ScopedHook<std::shared_ptr<utils::FileSystem>> hook_{appFs, fs_};
};

TEST_F(ConfigTest, IntegerFieldValues) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;  // nullopt: a type error
  };
  // Some values worked out: 1_0.5e1 loses its underscore and is 10.5 times 10, so 105, a whole
  // number written as a float. 9223372036854775808 is 2^63, one more than int64_t holds, and must
  // be an error rather than wrap. The spelling nULL is not one of YAML's nulls, so it is plain
  // text. The block scalars indent their 5 by four spaces, deeper than the key, to make it their
  // content.
  const Case cases[] = {
      // The notations themselves are yaml11's (yaml11_test.cpp); these show they are used.
      {"0x1F", 31},
      {"1_0.5e1", 105},
      {"9223372036854775808", std::nullopt},
      {".inf", std::nullopt},
      {"abc", std::nullopt},
      // A null zeroes the field.
      {"~", 0},
      {"", 0},
      {"null", 0},
      {"nULL", std::nullopt},
      // Quoted and block scalars are text, and collections are no integer.
      {"'5'", std::nullopt},
      {"\"5\"", std::nullopt},
      {"''", std::nullopt},
      {"|\n    5", std::nullopt},
      {">\n    5", std::nullopt},
      {"[5]", std::nullopt},
      {"{a: 5}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("num_days: ") + c.value);
    auto [cfg, err] = Read(std::string("INCIDENT_LOGGING:\n  num_days: ") + c.value + "\n");
    // Asks whether a value is expected at all, not whether it is non-zero: the nulls expect 0 and
    // must come through here without an error.
    if (c.want) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(cfg, Days(*c.want));
    } else {
      EXPECT_TRUE(err);
      EXPECT_THAT(err.message(),
                  AllOf(HasSubstr("line 2"), HasSubstr("INCIDENT_LOGGING.num_days")));
      // The document sets nothing but this field, so a rejected value must leave the whole
      // configuration at the defaults, not at zero.
      EXPECT_EQ(cfg, defaultConfig);
    }
  }
}

TEST_F(ConfigTest, BooleanFieldValues) {
  struct Case {
    const char* value;
    std::optional<bool> want;  // nullopt: a type error
  };
  // The word 1 is an integer and tRUE is not an accepted spelling, so neither may be taken for
  // true. A null gives false even for the field whose default is true.
  const Case cases[] = {
      // The words themselves are yaml11's (yaml11_test.cpp); these show they are used.
      {"yes", true},
      {"OFF", false},
      {"tRUE", std::nullopt},
      {"1", std::nullopt},
      // A null zeroes the field.
      {"~", false},
      {"", false},
      {"Null", false},
      // Quoted and block scalars are text, and collections are no boolean.
      {"'false'", std::nullopt},
      {"\"yes\"", std::nullopt},
      {"|\n    no", std::nullopt},
      {"[true]", std::nullopt},
      {"{on: off}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value: ") + c.value);
    // The two fields default to opposite values, so every accepted word changes one of them.
    auto [cfg, err] = Read(std::string("MALWARE_SCANNING:\n  enable_scan_inotify: ") + c.value +
                           "\nERROR_REPORTING:\n  enable: " + c.value + "\n");
    if (c.want) {
      EXPECT_FALSE(err) << err.message();
      // For "yes" this becomes {true, false} for scanning with reporting still on; for "OFF"
      // scanning stays at its defaults and reporting goes off.
      Config want = defaultConfig;
      want.MalwareScanning.EnableScanInotify = *c.want;
      want.ErrorReporting.Enable = *c.want;
      EXPECT_EQ(cfg, want);
    } else {
      EXPECT_TRUE(err);
      // Both paths have to be in the one message, which shows that the first type error does not
      // end the decoding.
      EXPECT_THAT(err.message(), AllOf(HasSubstr("MALWARE_SCANNING.enable_scan_inotify"),
                                       HasSubstr("ERROR_REPORTING.enable")));
      EXPECT_EQ(cfg, defaultConfig);
    }
  }
}

TEST_F(ConfigTest, Documents) {
  struct Case {
    const char* name;
    std::string yaml;
    Config want;
    // Separate from want, because an error and a changed configuration can come together: "bad
    // value then good value" applies the later no and still reports maybe.
    bool error;
  };
  // Keys take effect in the order they stand, merges included: with limit: 3 before a merge that
  // holds limit 2 the result is 2, and after it 3. Inside a merge list the earlier entry wins
  // instead, so [*a, *b] takes 1 day from a and the limit 5, which a lacks, from b. A null section
  // zeroes its fields rather than restoring the defaults, while {} changes nothing. A self-merge
  // loses even the false that stands before it. The float 2.5 is cut to 2.
  const Case cases[] = {
      // No document at all: the defaults.
      {"empty file", "", defaultConfig, false},
      {"blank lines", "\n  \n\n", defaultConfig, false},
      {"comments only", "# one\n  # two\n", defaultConfig, false},
      // A document that is a null alone: everything zero.
      {"marker alone", "---\n", kZero, false},
      {"marker and comment", "# head\n--- # null\n", kZero, false},
      {"tilde document", "~\n", kZero, false},
      {"null document", "null", kZero, false},
      {"tagged null document", "--- !!null ''\n", kZero, false},
      // Sections.
      {"all fields",
       "INCIDENT_LOGGING:\n  num_days: 7\n  limit: 50\nMALWARE_SCANNING:\n"
       "  enable_scan_inotify: yes\n  optimize_realtime_scan: on\nERROR_REPORTING:\n"
       "  enable: no\n",
       Config{{7, 50}, {true, true}, {false}}, false},
      {"flow style", "{ERROR_REPORTING: {enable: off}, INCIDENT_LOGGING: {limit: 3}}",
       Config{{100, 3}, {false, false}, {false}}, false},
      {"CRLF line ends", "ERROR_REPORTING:\r\n  enable: n\r\n", Reporting(false), false},
      {"empty section value", "ERROR_REPORTING:\n", Reporting(false), false},
      {"tilde section", "ERROR_REPORTING: ~\n", Reporting(false), false},
      {"null section zeroes every field", "INCIDENT_LOGGING: NULL\n", Logging(0, 0), false},
      {"empty section mapping", "ERROR_REPORTING: {}\n", defaultConfig, false},
      {"field null", "INCIDENT_LOGGING:\n  limit:\n", Logging(100, 0), false},
      // Keys.
      {"quoted keys", "'ERROR_REPORTING':\n  \"enable\": false\n", Reporting(false), false},
      {"key with other case", "ERROR_REPORTING:\n  Enable: false\n", defaultConfig, false},
      {"section with other case", "error_reporting:\n  enable: false\n", defaultConfig, false},
      {"unknown keys with nested values",
       "OTHER:\n  list: [1, [2, 3], {a: b}]\n  map: {x: {y: z}}\nERROR_REPORTING:\n"
       "  extra:\n    - one\n    - {two: 2}\n  blob: !!binary aGk=\n  text: 'quoted'\n"
       "  enable: off\n? [complex, key]\n: value\n",
       Reporting(false), false},
      {"complex key inside a section", "ERROR_REPORTING:\n  ? {enable: x}\n  : true\n",
       defaultConfig, false},
      // Repetition.
      {"field given twice", "ERROR_REPORTING:\n  enable: false\n  enable: true\n", defaultConfig,
       false},
      {"field given twice, second off", "ERROR_REPORTING:\n  enable: true\n  enable: false\n",
       Reporting(false), false},
      {"section given twice merges",
       "INCIDENT_LOGGING:\n  num_days: 5\nINCIDENT_LOGGING:\n  limit: 7\n", Logging(5, 7), false},
      {"bad value then good value", "ERROR_REPORTING:\n  enable: maybe\n  enable: no\n",
       Reporting(false), true},
      {"null section after a value", "INCIDENT_LOGGING: {num_days: 5}\nINCIDENT_LOGGING:\n",
       Logging(0, 0), false},
      // Wrong shapes.
      {"section as plain false", "ERROR_REPORTING: false\n", defaultConfig, true},
      {"section as list", "ERROR_REPORTING: [enable]\n", defaultConfig, true},
      {"section as quoted empty text", "ERROR_REPORTING: ''\n", defaultConfig, true},
      {"document as list", "- ERROR_REPORTING\n- enable\n", defaultConfig, true},
      {"document as scalar", "hello\n", defaultConfig, true},
      {"document as quoted tilde", "'~'\n", defaultConfig, true},
      {"shape error keeps the rest", "ERROR_REPORTING: false\nINCIDENT_LOGGING:\n  num_days: 1\n",
       Days(1), true},
      // Anchors, aliases and merges.
      {"alias as section", "x: &x {enable: false}\nERROR_REPORTING: *x\n", Reporting(false), false},
      {"alias as field value", "v: &v off\nERROR_REPORTING: {enable: *v}\n", Reporting(false),
       false},
      {"alias of a null as section", "v: &v\nINCIDENT_LOGGING: *v\n", Logging(0, 0), false},
      {"alias of a list as section", "v: &v [1]\nINCIDENT_LOGGING: *v\n", defaultConfig, true},
      {"alias as key", "k: &k enable\nERROR_REPORTING: {*k : false}\n", Reporting(false), false},
      {"anchor redefined", "a: &a yes\na2: &a no\nERROR_REPORTING: {enable: *a}\n",
       Reporting(false), false},
      {"merge then override",
       "base: &b {num_days: 1, limit: 2}\nINCIDENT_LOGGING:\n  <<: *b\n  limit: 3\n", Logging(1, 3),
       false},
      {"merge overrides earlier keys",
       "base: &b {num_days: 1, limit: 2}\nINCIDENT_LOGGING:\n  limit: 3\n  <<: *b\n", Logging(1, 2),
       false},
      {"merge list: earlier entries win",
       "a: &a {num_days: 1}\nb: &b {num_days: 2, limit: 5}\nINCIDENT_LOGGING:\n"
       "  <<: [*a, *b]\n",
       Logging(1, 5), false},
      {"merge of an inline mapping", "INCIDENT_LOGGING:\n  <<: {num_days: 4}\n", Days(4), false},
      {"merge of a list holding an inline mapping",
       "a: &a {limit: 6}\nINCIDENT_LOGGING:\n  <<: [{num_days: 4}, *a]\n", Logging(4, 6), false},
      {"nested merges",
       "a: &a {num_days: 1}\nb: &b {<<: *a, limit: 9}\nINCIDENT_LOGGING: {<<: *b}\n", Logging(1, 9),
       false},
      {"one mapping merged twice", "a: &a {num_days: 1}\nINCIDENT_LOGGING: {<<: [*a, *a]}\n",
       Days(1), false},
      {"merge at the top level", "<<: {ERROR_REPORTING: {enable: false}}\n", Reporting(false),
       false},
      {"merge with a scalar", "INCIDENT_LOGGING:\n  <<: 5\n", defaultConfig, true},
      {"merge list with a scalar: nothing merged",
       "a: &a {num_days: 1}\nINCIDENT_LOGGING:\n  <<: [*a, 3]\n", defaultConfig, true},
      {"quoted << is an ordinary key", "INCIDENT_LOGGING:\n  '<<': {num_days: 4}\n", defaultConfig,
       false},
      {"merge in an unknown key is not followed", "x:\n  <<: 5\n", defaultConfig, false},
      {"self-merge", "ERROR_REPORTING: &s {enable: false, <<: *s}\n", defaultConfig, true},
      {"self-reference in a skipped value", "x: &x [*x]\nERROR_REPORTING: {enable: no}\n",
       Reporting(false), false},
      // Explicit tags: a tag of the field's own kind reads the value like a plain one.
      {"bool tag on quoted text", "ERROR_REPORTING: {enable: !!bool 'false'}\n", Reporting(false),
       false},
      {"int tag on quoted text", "INCIDENT_LOGGING: {num_days: !!int '8'}\n", Days(8), false},
      {"float tag on an integer field", "INCIDENT_LOGGING: {num_days: !!float '2.5'}\n", Days(2),
       false},
      {"null tag", "ERROR_REPORTING: {enable: !!null ''}\n", Reporting(false), false},
      {"null tag on a section", "INCIDENT_LOGGING: !!null\n", Logging(0, 0), false},
      {"map tag on a section", "ERROR_REPORTING: !!map {enable: no}\n", Reporting(false), false},
      {"str tag", "INCIDENT_LOGGING: {num_days: !!str 8}\n", defaultConfig, true},
      {"non-specific tag", "ERROR_REPORTING: {enable: ! no}\n", defaultConfig, true},
      {"tag of another kind", "ERROR_REPORTING: {enable: !!int 0}\n", defaultConfig, true},
      {"null tag on a word", "ERROR_REPORTING: {enable: !!null no}\n", defaultConfig, true},
      {"local tag", "INCIDENT_LOGGING: {num_days: !days 5}\n", defaultConfig, true},
      {"seq tag on a section", "ERROR_REPORTING: !!set {enable: no}\n", defaultConfig, true},
      // Encodings.
      {"UTF-8 byte-order mark",
       "\xEF\xBB\xBF"
       "ERROR_REPORTING: {enable: no}\n",
       Reporting(false), false},
      {"non-ASCII text in comments and unknown keys",
       "# caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\nnote: \xC2\xA0\xE6\x97\xA5\n"
       "ERROR_REPORTING: {enable: no}\n",
       Reporting(false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cfg, err] = Read(c.yaml);
    // The error flag and the configuration are checked independently, so a case fails if a fault
    // is reported but wrongly applied, or applied correctly but not reported.
    EXPECT_EQ(bool(err), c.error) << err.message();
    EXPECT_EQ(cfg, c.want);
  }
}

// Input that is not well-formed YAML, or not allowed in a YAML stream, gives the defaults and
// an error, even where a value was set before the fault.
TEST_F(ConfigTest, SyntaxErrorsGiveTheDefaults) {
  struct Case {
    const char* name;
    std::string yaml;
  };
  // Where {enable: no} stands before the fault, a reader that kept what it had decoded so far
  // would return Reporting(false) and fail the comparison. The texts with a NUL need the s suffix,
  // since a std::string made from a plain literal would end at the first NUL.
  const Case cases[] = {
      {"tab indentation", "ERROR_REPORTING:\n\tenable: false\n"},
      {"unclosed flow mapping", "ERROR_REPORTING: {enable: no\n"},
      {"bad indentation after a value", "ERROR_REPORTING:\n  enable: no\n bad: 1\n"},
      {"fault after the value", "ERROR_REPORTING: {enable: no}\nx: [\n"},
      {"unknown anchor", "ERROR_REPORTING: *nope\n"},
      {"invalid UTF-8 in a comment", "ERROR_REPORTING: {enable: no}\n# \xFF\n"},
      {"overlong UTF-8", "ERROR_REPORTING: {enable: no}\nx: \xC0\xAF\n"},
      {"UTF-8 encoded surrogate", "ERROR_REPORTING: {enable: no}\nx: \xED\xA0\x80\n"},
      {"NUL in a comment", "# a\0b\nERROR_REPORTING: {enable: no}\n"s},
      {"control character in a value", "ERROR_REPORTING: {enable: no}\nx: a\x01b\n"},
      {"DEL character", "ERROR_REPORTING: {enable: no}\n# \x7F\n"},
      {"C1 control character", "ERROR_REPORTING: {enable: no}\n# \xC2\x80\n"},
      {"directive without a document", "%YAML 1.1\n"},
      {"UTF-16 without a byte-order mark", "E\0R\0R\0:\0 \0~\0\n\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cfg, err] = Read(c.yaml);
    EXPECT_TRUE(err);
    EXPECT_EQ(cfg, defaultConfig);
  }
}

TEST_F(ConfigTest, TypeErrorsNameEveryOffenceWithItsLine) {
  auto [cfg, err] = Read(
      "INCIDENT_LOGGING:\n"
      "  num_days: forty\n"
      "  limit: 5\n"
      "MALWARE_SCANNING: [a]\n"
      "ERROR_REPORTING:\n"
      "  enable: false\n"
      "  other: 1\n");
  // Fatal, because the checks of the message below mean nothing without an error.
  ASSERT_TRUE(err);
  // The offending field and section keep their values; the rest is decoded.
  EXPECT_EQ(cfg, (Config{{100, 5}, {false, false}, {false}}));
  EXPECT_THAT(err.message(),
              AllOf(HasSubstr("line 2"), HasSubstr("forty"), HasSubstr("INCIDENT_LOGGING.num_days"),
                    HasSubstr("line 4"), HasSubstr("MALWARE_SCANNING"), Not(HasSubstr("line 3")),
                    Not(HasSubstr("line 6"))));
}

TEST_F(ConfigTest, TypeErrorInAMergedMappingNamesWhereTheValueStands) {
  auto [cfg, err] = Read(
      "base: &b\n"
      "  num_days: soon\n"
      "INCIDENT_LOGGING:\n"
      "  <<: *b\n"
      "  limit: 1\n");
  ASSERT_TRUE(err);
  // The bad num_days leaves the default of 100, and the limit after the merge is still applied.
  EXPECT_EQ(cfg, Logging(100, 1));
  EXPECT_THAT(err.message(), AllOf(HasSubstr("line 2"), HasSubstr("soon")));
}

TEST_F(ConfigTest, OnlyTheFirstDocumentIsRead) {
  struct Case {
    const char* name;
    std::string yaml;
  };
  // Each first document turns reporting off, so the expected result differs from the defaults and
  // proves that it was decoded. Faults like these inside the first document would reject the file,
  // as SyntaxErrorsGiveTheDefaults shows; behind its end they must not matter. The s suffix keeps
  // the text after the NUL in the string.
  const Case cases[] = {
      {"type error in the second",
       "ERROR_REPORTING: {enable: no}\n---\nERROR_REPORTING: {enable: 5}\n"},
      {"value in the second",
       "ERROR_REPORTING: {enable: no}\n---\nERROR_REPORTING: {enable: yes}\n"},
      {"syntax error in the second", "ERROR_REPORTING:\n  enable: no\n---\nx: [\n\tbad: {\n"},
      {"unknown anchor in the second", "ERROR_REPORTING: {enable: no}\n--- *nope\n"},
      {"explicit end, then junk", "ERROR_REPORTING: {enable: no}\n...\n]]] : : :\n"},
      {"explicit start on both", "---\nERROR_REPORTING: {enable: no}\n---\n- [\n"},
      // Bytes past the end of the first document are not read at all.
      {"NUL in the second", "ERROR_REPORTING: {enable: no}\n---\nx: \0\n"s},
      {"invalid UTF-8 after the end marker", "ERROR_REPORTING: {enable: no}\n...\n# \xFF\xFE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cfg, err] = Read(c.yaml);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(cfg, Reporting(false));
  }
}

// Encodes text as UTF-16 behind a byte-order mark by pairing each character with a zero byte: A
// becomes 00 41 in big-endian order and 41 00 in little-endian. This holds for ASCII only, where
// the code unit's high byte is zero.
std::string Utf16(const std::string& ascii, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

TEST_F(ConfigTest, Utf16WithByteOrderMark) {
  const std::string yaml =
      "# utf-16\nINCIDENT_LOGGING:\n  num_days: 12\nERROR_REPORTING:\n  enable: off\n";
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big endian" : "little endian");
    auto [cfg, err] = Read(Utf16(yaml, big_endian));
    EXPECT_FALSE(err) << err.message();
    // The limit is not in the text and stays at its default of 100000.
    EXPECT_EQ(cfg, (Config{{12, 100000}, {false, false}, {false}}));
  }
  // A type error is still placed on its line.
  auto [cfg, err] = Read(Utf16("\n\nERROR_REPORTING: {enable: 2}\n", false));
  EXPECT_THAT(err.message(), HasSubstr("line 3"));
  // Half a code unit at the end is malformed.
  auto [cfg2, err2] = Read(Utf16("ERROR_REPORTING: {enable: no}\n", false) + "\x41");
  EXPECT_TRUE(err2);
  // The setting before the stray byte was complete, yet it is dropped with the rest of the
  // malformed file.
  EXPECT_EQ(cfg2, defaultConfig);
}

TEST_F(ConfigTest, OpenAndReadFailures) {
  {
    SCOPED_TRACE("absent");
    // Has to run first, while nothing has been added at kPath; each block after it puts something
    // else at that same path.
    auto [cfg, err] = ReadAndCheckClosed();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(cfg, defaultConfig);
  }
  {
    SCOPED_TRACE("permission denied");
    fs_->AddDenied(kPath);
    auto [cfg, err] = ReadAndCheckClosed();
    EXPECT_TRUE(err);
    // An absent file counts as no error, so a file that exists but cannot be opened must not be
    // reported as absent.
    EXPECT_NE(err.kind(), utils::ErrorKind::kNotFound);
    EXPECT_EQ(cfg, defaultConfig);
  }
  {
    SCOPED_TRACE("directory");
    fs_->AddDirectory(kPath);
    auto [cfg, err] = ReadAndCheckClosed();
    EXPECT_TRUE(err);
    EXPECT_EQ(cfg, defaultConfig);
  }
  {
    SCOPED_TRACE("read fails after a complete-looking document");
    // The text before the failure is a valid document that would give Reporting(false). A read
    // that breaks off must not pass for a shorter file.
    fs_->AddReadFailure(kPath, "ERROR_REPORTING: {enable: no}\n");
    auto [cfg, err] = ReadAndCheckClosed();
    EXPECT_TRUE(err);
    EXPECT_EQ(cfg, defaultConfig);
  }
  // Covers all four reads above: no other location was tried when kPath could not be used.
  EXPECT_THAT(fs_->opened(), ::testing::Each(std::string(kPath)));
}

// The host's files: an absent path and a directory, without touching anything outside /tmp.
TEST(ConfigHostTest, AbsentFileAndDirectory) {
  Init();
  // Here even the parent directory is missing, and that too counts as an absent file: defaults and
  // no error.
  auto absent = ReadConfig("/nonexistent-dir-for-agent-test/agent.config");
  EXPECT_FALSE(absent.error) << absent.error.message();
  EXPECT_EQ(absent.value, defaultConfig);
  auto dir = ReadConfig("/tmp");
  EXPECT_TRUE(dir.error);
  EXPECT_EQ(dir.value, defaultConfig);
}

// Hostile files end in an error or the defaults, in bounded time and memory.
TEST_F(ConfigTest, AliasExpansionIsBounded) {
  // Each level merges the one before ten times: 10^12 mappings if expanded.
  std::string yaml = "l0: &l0 {num_days: 1}\n";
  // Level 1 is the line "l1: &l1 {<<: [*l0, *l0, ...]}" with ten aliases. Each level adds one
  // short line to the text but multiplies the expansion by ten, so the file itself stays small and
  // only a bound on expansion can stop it.
  for (int level = 1; level <= 12; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < 10; ++i) yaml += (i ? ", " : "") + prev;
    yaml += "]}\n";
  }
  // The merge has to stand in a known section to count, since merges under unknown keys such as l1
  // to l12 are not followed.
  yaml += "INCIDENT_LOGGING: {<<: *l12}\n";
  auto [cfg, err] = Read(yaml);
  EXPECT_TRUE(err);
  // A merge that was merely cut short could leave NumDays at 1; the whole file has to be given up
  // instead.
  EXPECT_EQ(cfg, defaultConfig);
}

TEST_F(ConfigTest, ModerateAliasUseIsFine) {
  // A few hundred expansions are far inside the bound.
  std::string yaml = "l0: &l0 {num_days: 1}\n";
  // The same construction with two levels: the section reaches l0 along 10 times 10, so 100,
  // paths. Each brings the same num_days of 1, hence Days(1).
  for (int level = 1; level <= 2; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < 10; ++i) yaml += (i ? ", " : "") + prev;
    yaml += "]}\n";
  }
  yaml += "INCIDENT_LOGGING: {<<: *l2}\n";
  auto [cfg, err] = Read(yaml);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(cfg, Days(1));
}

TEST_F(ConfigTest, NestingIsBounded) {
  // Moderate nesting in a skipped value is fine.
  auto [cfg, err] = Read("x: " + std::string(30, '[') + std::string(30, ']') +
                         "\nERROR_REPORTING: {enable: no}\n");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(cfg, Reporting(false));
  // Absurd nesting is refused rather than followed.
  for (const std::string& deep :
       {"x: " + std::string(100000, '['), "x: " + std::string(100000, '{'),
        "x: " + std::string(100, '[') + std::string(100, ']') + "\n"}) {
    // The first two texts never close their brackets, but the third is well-formed, so only a
    // limit on depth can refuse it. With the 30 levels accepted above, this places the limit
    // between 30 and 100 brackets.
    auto [cfg2, err2] = Read(deep + "\nERROR_REPORTING: {enable: no}\n");
    EXPECT_TRUE(err2);
    EXPECT_EQ(cfg2, defaultConfig);
  }
}

TEST_F(ConfigTest, HugeFileIsRefused) {
  std::string yaml = "ERROR_REPORTING: {enable: no}\nx: ";
  // Adds 9 MiB, 9437184 bytes, of one plain scalar. The document is well-formed, so its size is
  // the only reason to refuse it, and the setting at its start must not be applied.
  yaml.append(9 << 20, 'a');
  auto [cfg, err] = Read(yaml);
  EXPECT_TRUE(err);
  EXPECT_EQ(cfg, defaultConfig);
}

TEST_F(ConfigTest, ManyTypeErrorsStayShort) {
  // Each message quotes only the start of a long value, and only so many are listed.
  std::string yaml = "ERROR_REPORTING:\n";
  for (int i = 0; i < 1000; ++i) yaml += "  enable: " + std::string(1000, 'x') + "\n";
  auto [cfg, err] = Read(yaml);
  ASSERT_TRUE(err);
  EXPECT_EQ(cfg, defaultConfig);
  EXPECT_LT(err.message().size(), 20000u);
  EXPECT_THAT(err.message(), AllOf(HasSubstr("line 2:"), HasSubstr("more")));
}

TEST_F(ConfigTest, BinaryJunk) {
  std::string junk;
  // A fixed seed gives the same 4096 bytes on every run, so a failure can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 4096; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the overflow is intended and the
    // sequence does not depend on the platform.
    x = x * 1103515245 + 12345;
    // Takes the top byte, because the low bits of such a generator repeat after short periods.
    junk += static_cast<char>(x >> 24);
  }
  auto [cfg, err] = Read(junk);
  EXPECT_TRUE(err);
  EXPECT_EQ(cfg, defaultConfig);
}

}  // namespace
}  // namespace agent
