// Decodes the agent configuration from its YAML document into the typed record.
#include "agent/config.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/yaml11.h"
#include "agent/yaml_doc.h"
#include "utils/base/text.h"

namespace agent {

std::shared_ptr<utils::FileSystem> appFs;

void Init() { appFs = utils::HostFileSystem(); }

namespace {

using utils::Error;
using utils::ErrorKind;
using yaml::Kind;
using yaml::Node;
using yaml::NodeId;
using yaml::Tag;
using yaml::Tree;

// Limits that keep a hostile file within bounded time and memory, beyond those of reading
// the document (yaml_doc.h). Honest configuration files use aliases, if at all, a handful of
// times.
//
// Steps of decoding (one per key-value pair or merged mapping visited) allowed beyond the
// number of nodes in the document. Without aliases decoding never needs more steps than there
// are nodes; the allowance is for aliases, which may visit one mapping many times.
constexpr uint64_t kAliasWorkAllowance = 1'000'000;
// Type errors named in the returned error; the rest are only counted.
constexpr size_t kMaxReportedTypeErrors = 100;
// Longest piece of a value quoted in a type error.
constexpr size_t kMaxQuotedValue = 40;

// ---------------------------------------------------------------------------------------
// The record's layout: sections and fields by key.

using IntField = int64_t& (*)(Config&);
using BoolField = bool& (*)(Config&);

struct FieldSpec {
  std::string_view key;
  std::variant<IntField, BoolField> ref;

  bool is_int() const { return std::holds_alternative<IntField>(ref); }
  // A null value zeroes the field.
  void Zero(Config& config) const {
    std::visit([&](auto field) { field(config) = {}; }, ref);
  }
};

struct SectionSpec {
  std::string_view key;
  const FieldSpec* fields;
  size_t count;
};

constexpr FieldSpec kIncidentLoggingFields[] = {
    {"num_days", IntField{[](Config& c) -> int64_t& { return c.IncidentLogging.NumDays; }}},
    {"limit", IntField{[](Config& c) -> int64_t& { return c.IncidentLogging.Limit; }}},
};
constexpr FieldSpec kMalwareScanningFields[] = {
    {"enable_scan_inotify",
     BoolField{[](Config& c) -> bool& { return c.MalwareScanning.EnableScanInotify; }}},
    {"optimize_realtime_scan",
     BoolField{[](Config& c) -> bool& { return c.MalwareScanning.OptimizeRealtimeScan; }}},
};
constexpr FieldSpec kErrorReportingFields[] = {
    {"enable", BoolField{[](Config& c) -> bool& { return c.ErrorReporting.Enable; }}},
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
    NodeId id = tree_.Resolve(tree_.root);
    const Node& n = tree_[id];
    if (n.kind() == Kind::kMapping && IsPlainMapping(n)) {
      stack_.push_back({id, 0, kRoot, false});
    } else if (IsNull(n)) {
      config_ = Config{};
    } else {
      TypeError(tree_.root, "the configuration mapping");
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
    NodeId map;
    uint32_t next;  // index of the next key among its children
    int section;    // kRoot or an index into kSections
    bool started;
  };

  bool Drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const Node& map = tree_[f.map];
      if (!f.started) {
        // Entered only when it is its turn, so that a merge list naming one mapping twice,
        // or mappings that merge each other's anchors, are not mistaken for cycles.
        if (active_[f.map])
          return Fail("yaml: line " + std::to_string(map.line()) +
                      ": alias refers to a mapping that contains it");
        active_[f.map] = 1;
        f.started = true;
      }
      if (f.next >= map.child_count()) {
        active_[f.map] = 0;
        stack_.pop_back();
        continue;
      }
      NodeId key = tree_.Child(map, f.next);
      NodeId value = tree_.Child(map, f.next + 1);
      int section = f.section;
      f.next += 2;  // f may dangle from here on: the handlers below push frames
      if (!Spend()) return false;
      const Node& k = tree_[tree_.Resolve(key)];
      if (k.kind() != Kind::kScalar) continue;
      std::string_view name = tree_.Text(k);
      if (name == "<<" && (k.tag() == Tag::kMerge || (k.tag() == Tag::kNone && k.plain()))) {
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

  void DecodeSection(NodeId value, int section) {
    const SectionSpec& spec = kSections[section];
    const std::string what = "the mapping " + std::string(spec.key);
    NodeId id = tree_.Resolve(value);
    const Node& n = tree_[id];
    if (n.kind() == Kind::kMapping && IsPlainMapping(n)) {
      stack_.push_back({id, 0, section, false});
    } else if (IsNull(n)) {
      for (size_t i = 0; i < spec.count; ++i) spec.fields[i].Zero(config_);
    } else {
      TypeError(value, what);
    }
  }

  // The value of "<<": a mapping, an alias of one, or a list of them. In a list the earlier
  // mappings win, so they are applied last: pushed first, they come off the stack last.
  bool Merge(NodeId value, int section) {
    const char* what = "a mapping to merge";
    NodeId id = tree_.Resolve(value);
    const Node& n = tree_[id];
    if (n.kind() == Kind::kMapping && IsPlainMapping(n)) {
      stack_.push_back({id, 0, section, false});
      return true;
    }
    if (n.kind() != Kind::kSequence) {
      TypeError(value, what);
      return true;
    }
    for (uint32_t i = 0; i < n.child_count(); ++i) {
      if (!Spend()) return false;
      NodeId item = tree_.Child(n, i);
      const Node& m = tree_[tree_.Resolve(item)];
      if (m.kind() != Kind::kMapping || !IsPlainMapping(m)) {
        TypeError(item, what);
        return true;  // nothing of a list with a bad entry is merged
      }
    }
    for (uint32_t i = 0; i < n.child_count(); ++i) {
      stack_.push_back({tree_.Resolve(tree_.Child(n, i)), 0, section, false});
    }
    return true;
  }

  void DecodeField(NodeId value, const SectionSpec& section, const FieldSpec& field) {
    const Node& n = tree_[tree_.Resolve(value)];
    if (IsNull(n)) {
      field.Zero(config_);
      return;
    }
    if (n.kind() == Kind::kScalar && Readable(n, field)) {
      std::string_view text = tree_.Text(n);
      if (auto* ref = std::get_if<IntField>(&field.ref)) {
        if (auto v = yaml11::Integer(text)) {
          (*ref)(config_) = *v;
          return;
        }
      } else if (auto b = yaml11::BoolWord(text)) {
        std::get<BoolField>(field.ref)(config_) = *b;
        return;
      }
    }
    std::string what = field.is_int() ? "an integer" : "a boolean";
    TypeError(value, what + " (" + std::string(section.key) + "." + std::string(field.key) + ")");
  }

  // Whether a scalar is read by the rules of the field's kind. Quoted and block scalars are
  // text; so are plain ones under a foreign tag.
  static bool Readable(const Node& n, const FieldSpec& field) {
    if (n.tag() == Tag::kNone) return n.plain();
    if (field.is_int()) return n.tag() == Tag::kInt || n.tag() == Tag::kFloat;
    return n.tag() == Tag::kBool;
  }

  // A mapping without a tag or tagged !!map.
  static bool IsPlainMapping(const Node& n) {
    return n.tag() == Tag::kNone || n.tag() == Tag::kMap;
  }

  // A plain null word, or any null word under !!null.
  bool IsNull(const Node& n) const {
    if (n.kind() != Kind::kScalar) return false;
    if (n.tag() == Tag::kNull) return yaml11::IsNullWord(tree_.Text(n));
    return n.tag() == Tag::kNone && n.plain() && yaml11::IsNullWord(tree_.Text(n));
  }

  void TypeError(NodeId at, std::string_view what) {
    ++type_errors_;
    if (messages_.size() >= kMaxReportedTypeErrors) return;
    const Node& n = tree_[tree_.Resolve(at)];
    std::string msg = "line " + std::to_string(tree_[at].line()) + ": cannot decode ";
    switch (n.kind()) {
      case Kind::kScalar:
        msg += Quote(tree_.Text(n), n.plain());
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
        size_t len = std::max<size_t>(utils::DecodeUtf8(text.substr(i)).length, 1);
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
  Tree tree;
  Error error;
  switch (yaml::LoadFirstDocument(file, tree, error)) {
    case yaml::LoadStatus::kNoDocument:
      return {defaultConfig, {}};
    case yaml::LoadStatus::kFailed:
      return {defaultConfig, std::move(error)};
    case yaml::LoadStatus::kReadFailed:
      return {defaultConfig, Error::Wrap("read " + path, error)};
    case yaml::LoadStatus::kDocument:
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
