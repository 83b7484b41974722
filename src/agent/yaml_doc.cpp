// Builds the document tree from libyaml's events, bounded in depth and size.
#include "agent/yaml_doc.h"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "utils/base/fs.h"
#include "utils/base/text.h"

namespace agent::yaml {
namespace {

using utils::Error;
using utils::ErrorKind;

// Feeds libyaml one byte per call. libyaml's reader validates (UTF-8, printable set) every
// byte it has been handed, not just those the scanner needs, so handing it whole blocks would
// let a bad byte that lies well past the end of the first document fail the read. Fed this
// way, the reader only ever sees what the scanner asks for: the first document and the few
// characters that show where it ends.
class Input {
 public:
  explicit Input(utils::File& file) : reader_(file, 16384) {}

  static int Handler(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    return static_cast<Input*>(data)->Read(buffer, size, size_read) ? 1 : 0;
  }

  // Set when the handler failed: a read error of the file or the size limit.
  const Error& error() const { return error_; }

 private:
  bool Read(unsigned char* buffer, size_t size, size_t* size_read) {
    *size_read = 0;
    int c = reader_.Peek();
    // A block that came with a read error is not used.
    if (reader_.error()) {
      error_ = reader_.error();
      return false;
    }
    if (reader_.bytes_read() > kMaxInputBytes) {
      error_ = Error(ErrorKind::kOther, "configuration file is larger than " +
                                            std::to_string(kMaxInputBytes) + " bytes");
      return false;
    }
    if (c < 0 || size == 0) return true;
    reader_.Skip();
    buffer[0] = static_cast<unsigned char>(c);
    *size_read = 1;
    return true;
  }

  utils::ByteReader reader_;
  Error error_;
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
        if (input.error()) {
          error = input.error();
          return LoadStatus::kReadFailed;
        }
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
          Attach(Add(Node::Alias(LineOf(ev->start_mark), it->second)));
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = ev->data.scalar;
          uint32_t offset = static_cast<uint32_t>(tree_.arena.size());
          tree_.arena.append(reinterpret_cast<const char*>(s.value), s.length);
          NodeId id =
              Add(Node::Scalar(ClassifyTag(s.tag), s.style == YAML_PLAIN_SCALAR_STYLE,
                               LineOf(ev->start_mark), offset, static_cast<uint32_t>(s.length)));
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
          NodeId id = Add(Node::Collection(seq ? Kind::kSequence : Kind::kMapping, ClassifyTag(tag),
                                           LineOf(ev->start_mark)));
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
          tree_.nodes[id].set_children(static_cast<uint32_t>(tree_.children.size()),
                                       static_cast<uint32_t>(pending_.size() - mark));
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
    NodeId node;
    size_t mark;  // where its children start in pending_
  };

  NodeId Add(const Node& n) {
    tree_.nodes.push_back(n);
    return static_cast<NodeId>(tree_.nodes.size() - 1);
  }
  void Attach(NodeId id) {
    if (open_.empty()) {
      tree_.root = id;
    } else {
      pending_.push_back(id);
    }
  }
  void Anchor(const yaml_char_t* anchor, NodeId id) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = id;
  }

  Tree& tree_;
  std::vector<Open> open_;
  std::vector<NodeId> pending_;  // children of the open collections, innermost last
  std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

LoadStatus LoadFirstDocument(utils::File& file, Tree& tree, Error& error) {
  Input input(file);
  return Loader(tree).Load(input, error);
}

}  // namespace agent::yaml
