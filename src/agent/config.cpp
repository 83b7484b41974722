#include "agent/config.h"

#include <fast_float/fast_float.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace agent {

std::shared_ptr<utils::FileSystem> appFs;

void Init() { appFs = utils::HostFileSystem(); }

namespace {

using utils::Error;
using utils::ErrorKind;

// Limits that keep a hostile file within bounded time and memory. Honest configuration
// files are a few kilobytes, two levels deep and use aliases, if at all, a handful of times.
//
// The parser's bookkeeping grows with nesting depth, and libyaml's scanner walks its whole
// stack of flow levels for every token, so unbounded nesting costs quadratic time as well as
// memory; deeper input is refused.
constexpr size_t kMaxInputBytes = size_t{8} << 20;
constexpr size_t kMaxDepth = 32;
// Steps of decoding (one per key-value pair or merged mapping visited) allowed beyond the
// number of nodes in the document. Without aliases decoding never needs more steps than there
// are nodes; the allowance is for aliases, which may visit one mapping many times.
constexpr uint64_t kAliasWorkAllowance = 1'000'000;
// Type errors named in the returned error; the rest are only counted.
constexpr size_t kMaxReportedTypeErrors = 100;
// Longest piece of a value quoted in a type error.
constexpr size_t kMaxQuotedValue = 40;

// ---------------------------------------------------------------------------------------
// Input: the opened file as libyaml's byte source.

// Feeds libyaml one byte per call. libyaml's reader validates (UTF-8, printable set) every
// byte it has been handed, not just those the scanner needs, so handing it whole blocks would
// let a bad byte that lies well past the end of the first document fail the read. Fed this
// way, the reader only ever sees what the scanner asks for: the first document and the few
// characters that show where it ends.
class Input {
 public:
  explicit Input(utils::File& file) : file_(file) {}

  static int Handler(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    return static_cast<Input*>(data)->Read(buffer, size, size_read) ? 1 : 0;
  }

  // Set when the handler failed: a read error of the file or the size limit.
  const Error& error() const { return error_; }

 private:
  bool Read(unsigned char* buffer, size_t size, size_t* size_read) {
    *size_read = 0;
    if (pos_ == end_) {
      if (eof_) return true;
      auto [n, err] = file_.Read(block_.data(), block_.size());
      if (err) {
        error_ = std::move(err);
        return false;
      }
      if (n == 0) {
        eof_ = true;
        return true;
      }
      total_ += n;
      if (total_ > kMaxInputBytes) {
        error_ = Error(ErrorKind::kOther, "configuration file is larger than " +
                                              std::to_string(kMaxInputBytes) + " bytes");
        return false;
      }
      pos_ = 0;
      end_ = n;
    }
    if (size == 0) return true;
    buffer[0] = static_cast<unsigned char>(block_[pos_++]);
    *size_read = 1;
    return true;
  }

  utils::File& file_;
  std::array<char, 16384> block_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t total_ = 0;
  bool eof_ = false;
  Error error_;
};

// ---------------------------------------------------------------------------------------
// The first document as a compact tree.

enum class Kind : uint8_t { kScalar, kSequence, kMapping, kAlias };

// The explicit tag of a node, reduced to what decoding distinguishes.
enum class Tag : uint8_t { kNone, kNull, kBool, kInt, kFloat, kMerge, kMap, kOther };

struct Node {
  Kind kind;
  Tag tag;
  bool plain;     // a scalar written without quotes and not as a block
  uint32_t line;  // 1-based
  // Scalar: offset and length of its text in the arena. Collection: first index and count of
  // its children in Tree::children (a mapping's children alternate key and value). Alias: the
  // index of the node it refers to in `a`.
  uint32_t a;
  uint32_t b;
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<uint32_t> children;
  std::string arena;
  uint32_t root = 0;

  std::string_view Text(const Node& n) const { return std::string_view(arena).substr(n.a, n.b); }
  uint32_t Child(const Node& n, uint32_t i) const { return children[n.a + i]; }
  // An alias stands for the node it refers to; aliases never refer to aliases.
  uint32_t Deref(uint32_t id) const { return nodes[id].kind == Kind::kAlias ? nodes[id].a : id; }
};

Tag ClassifyTag(const yaml_char_t* tag) {
  if (tag == nullptr) return Tag::kNone;
  static constexpr std::pair<std::string_view, Tag> kKnown[] = {
      {"tag:yaml.org,2002:null", Tag::kNull},   {"tag:yaml.org,2002:bool", Tag::kBool},
      {"tag:yaml.org,2002:int", Tag::kInt},     {"tag:yaml.org,2002:float", Tag::kFloat},
      {"tag:yaml.org,2002:merge", Tag::kMerge}, {"tag:yaml.org,2002:map", Tag::kMap},
  };
  std::string_view t(reinterpret_cast<const char*>(tag));
  for (const auto& [name, value] : kKnown) {
    if (t == name) return value;
  }
  return Tag::kOther;
}

uint32_t LineOf(const yaml_mark_t& mark) {
  return static_cast<uint32_t>(std::min<size_t>(mark.line, UINT32_MAX - 1) + 1);
}

std::string SyntaxError(const yaml_parser_t& p) {
  std::string msg = "yaml: ";
  if (p.error == YAML_READER_ERROR) {
    msg += p.problem ? p.problem : "cannot read input";
    msg += " at byte offset " + std::to_string(p.problem_offset);
    return msg;
  }
  if (p.error == YAML_MEMORY_ERROR) return msg + "out of memory";
  const yaml_mark_t& mark = p.problem ? p.problem_mark : p.context_mark;
  msg += "line " + std::to_string(mark.line + 1) + ": ";
  if (p.context) {
    msg += p.context;
    msg += ": ";
  }
  msg += p.problem ? p.problem : "syntax error";
  return msg;
}

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&e_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &e_; }
  const yaml_event_t* operator->() const { return &e_; }

 private:
  yaml_event_t e_{};
};

class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&p_) != 0; }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

enum class LoadStatus { kDocument, kNoDocument, kFailed, kReadFailed };

// Reads the first document of the stream into a tree. Parsing stops at the end of that
// document, so nothing after it is looked at beyond the marker that ends it.
class Loader {
 public:
  explicit Loader(Tree& tree) : tree_(tree) {}

  LoadStatus Load(Input& input, Error& error) {
    Parser parser;
    if (!parser.ok()) {
      error = Error(ErrorKind::kOther, "yaml: cannot create parser");
      return LoadStatus::kFailed;
    }
    yaml_parser_set_input(parser.get(), &Input::Handler, &input);
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(parser.get(), ev.get())) {
        // The handler's own failure is the real cause; libyaml only says "input error".
        if (input.error()) return LoadStatus::kReadFailed;
        error = Error(ErrorKind::kOther, SyntaxError(*parser.get()));
        return LoadStatus::kFailed;
      }
      switch (ev->type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          return LoadStatus::kNoDocument;
        case YAML_DOCUMENT_END_EVENT:
          return LoadStatus::kDocument;
        case YAML_ALIAS_EVENT: {
          std::string name(reinterpret_cast<const char*>(ev->data.alias.anchor));
          auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            error =
                Error(ErrorKind::kOther, "yaml: line " + std::to_string(LineOf(ev->start_mark)) +
                                             ": unknown anchor '" + name + "' referenced");
            return LoadStatus::kFailed;
          }
          Attach(Add({Kind::kAlias, Tag::kNone, false, LineOf(ev->start_mark), it->second, 0}));
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = ev->data.scalar;
          uint32_t offset = static_cast<uint32_t>(tree_.arena.size());
          tree_.arena.append(reinterpret_cast<const char*>(s.value), s.length);
          uint32_t id = Add({Kind::kScalar, ClassifyTag(s.tag), s.style == YAML_PLAIN_SCALAR_STYLE,
                             LineOf(ev->start_mark), offset, static_cast<uint32_t>(s.length)});
          Anchor(s.anchor, id);
          Attach(id);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool seq = ev->type == YAML_SEQUENCE_START_EVENT;
          if (open_.size() >= kMaxDepth) {
            error = Error(ErrorKind::kOther,
                          "yaml: line " + std::to_string(LineOf(ev->start_mark)) +
                              ": nested deeper than " + std::to_string(kMaxDepth) + " levels");
            return LoadStatus::kFailed;
          }
          const yaml_char_t* tag = seq ? ev->data.sequence_start.tag : ev->data.mapping_start.tag;
          uint32_t id = Add({seq ? Kind::kSequence : Kind::kMapping, ClassifyTag(tag), false,
                             LineOf(ev->start_mark), 0, 0});
          // Registered before the content, as YAML defines it, so a collection may contain an
          // alias of itself; decoding refuses to follow such a cycle.
          Anchor(seq ? ev->data.sequence_start.anchor : ev->data.mapping_start.anchor, id);
          open_.push_back({id, pending_.size()});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          auto [id, mark] = open_.back();
          open_.pop_back();
          Node& n = tree_.nodes[id];
          n.a = static_cast<uint32_t>(tree_.children.size());
          n.b = static_cast<uint32_t>(pending_.size() - mark);
          tree_.children.insert(tree_.children.end(), pending_.begin() + mark, pending_.end());
          pending_.resize(mark);
          Attach(id);
          break;
        }
      }
    }
  }

 private:
  struct Open {
    uint32_t node;
    size_t mark;  // where its children start in pending_
  };

  uint32_t Add(const Node& n) {
    tree_.nodes.push_back(n);
    return static_cast<uint32_t>(tree_.nodes.size() - 1);
  }
  void Attach(uint32_t id) {
    if (open_.empty()) {
      tree_.root = id;
    } else {
      pending_.push_back(id);
    }
  }
  void Anchor(const yaml_char_t* anchor, uint32_t id) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = id;
  }

  Tree& tree_;
  std::vector<Open> open_;
  std::vector<uint32_t> pending_;  // children of the open collections, innermost last
  std::unordered_map<std::string, uint32_t> anchors_;
};

// ---------------------------------------------------------------------------------------
// Plain scalars, resolved by the YAML 1.1 rules the configuration relies on.

bool IsNullWord(std::string_view v) {
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::optional<bool> BoolWord(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

enum class IntForm { kNotInteger, kOutOfRange, kValue };

// An optional sign, then 0x/0o/0b and digits of that base, "0" and octal digits, or decimal
// digits. Anything else is not an integer in these notations.
IntForm ParseIntNotation(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return IntForm::kNotInteger;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return IntForm::kNotInteger;
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;  // keep checking the digits: a bad one makes it no integer at all
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (overflow) return IntForm::kOutOfRange;
  if (!negative) {
    if (magnitude > kMaxPositive) return IntForm::kOutOfRange;
    out = static_cast<int64_t>(magnitude);
  } else {
    // Below the smallest int64 there is nothing sensible to store: refused like values above
    // the largest.
    if (magnitude > kMaxPositive + 1) return IntForm::kOutOfRange;
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  return IntForm::kValue;
}

// The decimal floating-point form: optional sign, digits with an optional fraction or a
// fraction alone, optional exponent. Stores the value truncated toward zero when it lies in
// [-2^63, 2^63); values outside (2^63 itself, and anything below -2^63) are refused rather
// than clamped, since a clamped number would be silently wrong.
IntForm ParseDecimalFloat(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  size_t int_len = i - int_start;
  size_t frac_start = i;
  size_t frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    frac_start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    frac_len = i - frac_start;
  }
  if (int_len == 0 && frac_len == 0) return IntForm::kNotInteger;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) {
      // Saturate: anything this large is far out of range either way.
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
      ++i;
    }
    if (i == exp_start) return IntForm::kNotInteger;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return IntForm::kNotInteger;

  // Decimal order of magnitude of the leading significant digit decides the easy cases
  // before any conversion, so the conversion below never overflows or underflows.
  int64_t order = 0;
  bool zero = true;
  for (size_t k = 0; k < int_len; ++k) {
    if (s[int_start + k] != '0') {
      order = static_cast<int64_t>(int_len - k) - 1;
      zero = false;
      break;
    }
  }
  if (zero) {
    for (size_t k = 0; k < frac_len; ++k) {
      if (s[frac_start + k] != '0') {
        order = -static_cast<int64_t>(k) - 1;
        zero = false;
        break;
      }
    }
  }
  if (zero) {
    out = 0;
    return IntForm::kValue;
  }
  order += exponent;
  if (order < 0) {
    out = 0;  // |value| < 1
    return IntForm::kValue;
  }
  if (order >= 19) return IntForm::kOutOfRange;  // |value| >= 1e19 > 2^63

  // from_chars takes no "+"; the sign was read above. fast_float's rather than the standard
  // library's: the C++ runtime the release build links has no floating-point from_chars.
  std::string_view digits = s.substr(int_start);
  double value = 0;
  auto [end, ec] = fast_float::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return IntForm::kNotInteger;
  if (negative) value = -value;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63 || value < -kTwo63) return IntForm::kOutOfRange;
  out = static_cast<int64_t>(value);
  return IntForm::kValue;
}

// The integer reading of a plain value that is not a null. nullopt is a type error.
std::optional<int64_t> PlainInteger(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t out = 0;
  if (IsDigit(v[0]) || v[0] == '+' || v[0] == '-') {
    std::string s;
    s.reserve(v.size());
    for (char c : v) {
      if (c != '_') s += c;
    }
    switch (ParseIntNotation(s, out)) {
      case IntForm::kValue:
        return out;
      case IntForm::kOutOfRange:
        return std::nullopt;
      case IntForm::kNotInteger:
        break;
    }
    if (ParseDecimalFloat(s, out) == IntForm::kValue) return out;
    return std::nullopt;
  }
  // ".5" and the like. The forms of infinity and not-a-number fail the decimal form and so
  // are type errors, as they must be.
  if (v[0] == '.' && ParseDecimalFloat(v, out) == IntForm::kValue) return out;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The record's layout: sections and fields by key.

enum class FieldType { kInt, kBool };

struct FieldSpec {
  std::string_view key;
  FieldType type;
  int64_t& (*int_ref)(Config&);
  bool& (*bool_ref)(Config&);
};

struct SectionSpec {
  std::string_view key;
  const FieldSpec* fields;
  size_t count;
};

constexpr FieldSpec kIncidentLoggingFields[] = {
    {"num_days", FieldType::kInt, [](Config& c) -> int64_t& { return c.IncidentLogging.NumDays; },
     nullptr},
    {"limit", FieldType::kInt, [](Config& c) -> int64_t& { return c.IncidentLogging.Limit; },
     nullptr},
};
constexpr FieldSpec kMalwareScanningFields[] = {
    {"enable_scan_inotify", FieldType::kBool, nullptr,
     [](Config& c) -> bool& { return c.MalwareScanning.EnableScanInotify; }},
    {"optimize_realtime_scan", FieldType::kBool, nullptr,
     [](Config& c) -> bool& { return c.MalwareScanning.OptimizeRealtimeScan; }},
};
constexpr FieldSpec kErrorReportingFields[] = {
    {"enable", FieldType::kBool, nullptr,
     [](Config& c) -> bool& { return c.ErrorReporting.Enable; }},
};
constexpr SectionSpec kSections[] = {
    {"INCIDENT_LOGGING", kIncidentLoggingFields, std::size(kIncidentLoggingFields)},
    {"MALWARE_SCANNING", kMalwareScanningFields, std::size(kMalwareScanningFields)},
    {"ERROR_REPORTING", kErrorReportingFields, std::size(kErrorReportingFields)},
};

constexpr int kRoot = -1;  // target of a frame: the top level rather than a section

// ---------------------------------------------------------------------------------------
// Decoding the tree into the record.
//
// Explicit tags: a tag of the target's own kind (!!int or !!float for an integer, !!bool for a
// boolean, !!map for a mapping) or !!null makes the value read like a plain one, also when it
// is quoted, provided it is of that kind (so !!int "8" is 8, !!int true is a type error). Any
// other tag, including !!str and the non-specific "!", makes the value text, which no field
// accepts. Tags on keys are ignored, except that a plain "<<" tagged !!str is no merge key.
class Decoder {
 public:
  Decoder(const Tree& tree, Config& config)
      : tree_(tree),
        config_(config),
        active_(tree.nodes.size(), 0),
        budget_(tree.nodes.size() + kAliasWorkAllowance) {}

  // Decodes the document. Returns false when decoding had to be abandoned (an alias cycle or
  // too much alias expansion); fatal() then says why.
  bool Run() {
    uint32_t id = tree_.Deref(tree_.root);
    const Node& n = tree_.nodes[id];
    switch (n.kind) {
      case Kind::kScalar:
        if (IsNull(n)) {
          config_ = Config{};
        } else {
          TypeError(tree_.root, "the configuration mapping");
        }
        break;
      case Kind::kSequence:
        TypeError(tree_.root, "the configuration mapping");
        break;
      case Kind::kMapping:
        if (n.tag != Tag::kNone && n.tag != Tag::kMap) {
          TypeError(tree_.root, "the configuration mapping");
        } else {
          stack_.push_back({id, 0, kRoot, false});
        }
        break;
      case Kind::kAlias:
        break;
    }
    return Drain();
  }

  const Error& fatal() const { return fatal_; }
  size_t type_error_count() const { return type_errors_; }
  std::string TypeErrorText() const {
    std::string msg = "yaml: cannot decode the configuration:";
    for (const auto& line : messages_) msg += "\n  " + line;
    if (type_errors_ > messages_.size()) {
      msg += "\n  and " + std::to_string(type_errors_ - messages_.size()) + " more";
    }
    return msg;
  }

 private:
  struct Frame {
    uint32_t map;
    uint32_t next;  // index of the next key among its children
    int section;    // kRoot or an index into kSections
    bool started;
  };

  bool Drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const Node& map = tree_.nodes[f.map];
      if (!f.started) {
        // Entered only when it is its turn, so that a merge list naming one mapping twice,
        // or mappings that merge each other's anchors, are not mistaken for cycles.
        if (active_[f.map])
          return Fail("yaml: line " + std::to_string(map.line) +
                      ": alias refers to a mapping that contains it");
        active_[f.map] = 1;
        f.started = true;
      }
      if (f.next >= map.b) {
        active_[f.map] = 0;
        stack_.pop_back();
        continue;
      }
      uint32_t key = tree_.Child(map, f.next);
      uint32_t value = tree_.Child(map, f.next + 1);
      int section = f.section;
      f.next += 2;  // f may dangle from here on: the handlers below push frames
      if (!Spend()) return false;
      const Node& k = tree_.nodes[tree_.Deref(key)];
      if (k.kind != Kind::kScalar) continue;
      std::string_view name = tree_.Text(k);
      if (name == "<<" && (k.tag == Tag::kMerge || (k.tag == Tag::kNone && k.plain))) {
        if (!Merge(value, section)) return false;
      } else if (section == kRoot) {
        for (size_t s = 0; s < std::size(kSections); ++s) {
          if (kSections[s].key == name) DecodeSection(value, static_cast<int>(s));
        }
      } else {
        const SectionSpec& spec = kSections[section];
        for (size_t i = 0; i < spec.count; ++i) {
          if (spec.fields[i].key == name) DecodeField(value, spec, spec.fields[i]);
        }
      }
    }
    return true;
  }

  bool Spend() {
    if (budget_ == 0) return Fail("yaml: document expands to too much through its aliases");
    --budget_;
    return true;
  }

  bool Fail(std::string msg) {
    fatal_ = Error(ErrorKind::kOther, std::move(msg));
    return false;
  }

  void DecodeSection(uint32_t value, int section) {
    const std::string what = "the mapping " + std::string(kSections[section].key);
    const Node& n = tree_.nodes[tree_.Deref(value)];
    switch (n.kind) {
      case Kind::kScalar:
        if (IsNull(n)) {
          const SectionSpec& spec = kSections[section];
          for (size_t i = 0; i < spec.count; ++i) {
            if (spec.fields[i].type == FieldType::kInt) {
              spec.fields[i].int_ref(config_) = 0;
            } else {
              spec.fields[i].bool_ref(config_) = false;
            }
          }
        } else {
          TypeError(value, what);
        }
        return;
      case Kind::kMapping:
        if (n.tag != Tag::kNone && n.tag != Tag::kMap) {
          TypeError(value, what);
        } else {
          stack_.push_back({tree_.Deref(value), 0, section, false});
        }
        return;
      case Kind::kSequence:
      case Kind::kAlias:
        TypeError(value, what);
        return;
    }
  }

  // The value of "<<": a mapping, an alias of one, or a list of them. In a list the earlier
  // mappings win, so they are applied last: pushed first, they come off the stack last.
  bool Merge(uint32_t value, int section) {
    const char* what = "a mapping to merge";
    uint32_t id = tree_.Deref(value);
    const Node& n = tree_.nodes[id];
    if (n.kind == Kind::kMapping && (n.tag == Tag::kNone || n.tag == Tag::kMap)) {
      stack_.push_back({id, 0, section, false});
      return true;
    }
    if (n.kind != Kind::kSequence) {
      TypeError(value, what);
      return true;
    }
    for (uint32_t i = 0; i < n.b; ++i) {
      if (!Spend()) return false;
      uint32_t item = tree_.Child(n, i);
      const Node& m = tree_.nodes[tree_.Deref(item)];
      if (m.kind != Kind::kMapping || (m.tag != Tag::kNone && m.tag != Tag::kMap)) {
        TypeError(item, what);
        return true;  // nothing of a list with a bad entry is merged
      }
    }
    for (uint32_t i = 0; i < n.b; ++i) {
      stack_.push_back({tree_.Deref(tree_.Child(n, i)), 0, section, false});
    }
    return true;
  }

  void DecodeField(uint32_t value, const SectionSpec& section, const FieldSpec& field) {
    auto type_error = [&] {
      std::string what = field.type == FieldType::kInt ? "an integer" : "a boolean";
      TypeError(value, what + " (" + std::string(section.key) + "." + std::string(field.key) + ")");
    };
    const Node& n = tree_.nodes[tree_.Deref(value)];
    if (n.kind != Kind::kScalar) {
      type_error();
      return;
    }
    if (IsNull(n)) {
      if (field.type == FieldType::kInt) {
        field.int_ref(config_) = 0;
      } else {
        field.bool_ref(config_) = false;
      }
      return;
    }
    // Quoted and block scalars are text; so are plain ones under a foreign tag.
    bool readable =
        (n.tag == Tag::kNone && n.plain) ||
        (field.type == FieldType::kInt && (n.tag == Tag::kInt || n.tag == Tag::kFloat)) ||
        (field.type == FieldType::kBool && n.tag == Tag::kBool);
    if (readable) {
      std::string_view text = tree_.Text(n);
      if (field.type == FieldType::kInt) {
        if (auto v = PlainInteger(text)) {
          field.int_ref(config_) = *v;
          return;
        }
      } else if (auto b = BoolWord(text)) {
        field.bool_ref(config_) = *b;
        return;
      }
    }
    type_error();
  }

  // A plain null word, or any null word under !!null.
  bool IsNull(const Node& n) const {
    if (n.kind != Kind::kScalar) return false;
    if (n.tag == Tag::kNull) return IsNullWord(tree_.Text(n));
    return n.tag == Tag::kNone && n.plain && IsNullWord(tree_.Text(n));
  }

  void TypeError(uint32_t at, std::string_view what) {
    ++type_errors_;
    if (messages_.size() >= kMaxReportedTypeErrors) return;
    const Node& n = tree_.nodes[tree_.Deref(at)];
    std::string msg = "line " + std::to_string(tree_.nodes[at].line) + ": cannot decode ";
    switch (n.kind) {
      case Kind::kScalar:
        msg += Quote(tree_.Text(n), n.plain);
        break;
      case Kind::kSequence:
        msg += "a list";
        break;
      case Kind::kMapping:
        msg += "a mapping";
        break;
      case Kind::kAlias:
        break;
    }
    msg += " as ";
    msg += what;
    messages_.push_back(std::move(msg));
  }

  // A short, printable excerpt of a scalar for an error message.
  static std::string Quote(std::string_view text, bool plain) {
    std::string out = plain ? "the value `" : "the text `";
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < kMaxQuotedValue; ++i, ++n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f) {
        out += '?';
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Copy the whole UTF-8 sequence; libyaml hands out valid UTF-8 only.
        size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        out.append(text.substr(i, len));
        i += len - 1;
      }
    }
    if (i < text.size()) out += "...";
    out += '`';
    return out;
  }

  const Tree& tree_;
  Config& config_;
  std::vector<uint8_t> active_;
  uint64_t budget_;
  std::vector<Frame> stack_;
  size_t type_errors_ = 0;
  std::vector<std::string> messages_;
  Error fatal_;
};

utils::Result<Config> Decode(const std::string& path, utils::File& file) {
  Input input(file);
  Tree tree;
  Error error;
  switch (Loader(tree).Load(input, error)) {
    case LoadStatus::kNoDocument:
      return {defaultConfig, {}};
    case LoadStatus::kFailed:
      return {defaultConfig, std::move(error)};
    case LoadStatus::kReadFailed:
      return {defaultConfig, Error::Wrap("read " + path, input.error())};
    case LoadStatus::kDocument:
      break;
  }
  Config config = defaultConfig;
  Decoder decoder(tree, config);
  if (!decoder.Run()) return {defaultConfig, decoder.fatal()};
  if (decoder.type_error_count() > 0) {
    return {config, Error(ErrorKind::kOther, decoder.TypeErrorText())};
  }
  return {config, {}};
}

}  // namespace

utils::Result<Config> ReadConfig(const std::string& path) {
  if (!appFs) return {defaultConfig, Error(ErrorKind::kOther, "agent: no file system bound")};
  try {
    auto [file, err] = appFs->Open(path);
    if (err) {
      if (err.kind() == ErrorKind::kNotFound) return {defaultConfig, {}};
      return {defaultConfig, std::move(err)};
    }
    auto result = Decode(path, *file);
    file->Close();  // a failure to close changes nothing that was read
    return result;
  } catch (const std::exception& e) {
    // Allocation failure on an absurd document; nothing else here throws.
    return {defaultConfig, Error(ErrorKind::kOther, std::string("agent: ") + e.what())};
  }
}

}  // namespace agent
