// The first YAML document of a file as a compact tree, read through libyaml's event API.
// Events rather than libyaml's own document loader, so that the depth bound stops libyaml
// as soon as the input goes too deep instead of after it has built the whole tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base/error.h"
#include "utils/base/fs.h"

namespace agent::yaml {

// Larger input is refused: honest configuration files are a few kilobytes.
inline constexpr size_t kMaxInputBytes = size_t{8} << 20;
// Deeper nesting is refused. The parser's bookkeeping grows with nesting depth, and libyaml's
// scanner walks its whole stack of flow levels for every token, so unbounded nesting costs
// quadratic time as well as memory.
inline constexpr size_t kMaxDepth = 32;

enum class Kind : uint8_t { kScalar, kSequence, kMapping, kAlias };

// The explicit tag of a node, reduced to what decoding distinguishes.
enum class Tag : uint8_t { kNone, kNull, kBool, kInt, kFloat, kMerge, kMap, kOther };

using NodeId = uint32_t;

class Node {
 public:
  static Node Scalar(Tag tag, bool plain, uint32_t line, uint32_t text_offset,
                     uint32_t text_length) {
    return Node(Kind::kScalar, tag, plain, line, text_offset, text_length);
  }
  // Its children are set when the collection ends.
  static Node Collection(Kind kind, Tag tag, uint32_t line) {
    return Node(kind, tag, false, line, 0, 0);
  }
  static Node Alias(uint32_t line, NodeId target) {
    return Node(Kind::kAlias, Tag::kNone, false, line, target, 0);
  }

  Kind kind() const { return kind_; }
  Tag tag() const { return tag_; }
  // A scalar written without quotes and not as a block.
  bool plain() const { return plain_; }
  // 1-based.
  uint32_t line() const { return line_; }

  // Scalar: where its text lies in Tree::arena.
  uint32_t text_offset() const { return a_; }
  uint32_t text_length() const { return b_; }
  // Sequence or mapping: where its children lie in Tree::children. A mapping's children
  // alternate key and value.
  uint32_t first_child() const { return a_; }
  uint32_t child_count() const { return b_; }
  void set_children(uint32_t first, uint32_t count) {
    a_ = first;
    b_ = count;
  }
  // Alias: the node it refers to, never itself an alias.
  NodeId target() const { return a_; }

 private:
  Node(Kind kind, Tag tag, bool plain, uint32_t line, uint32_t a, uint32_t b)
      : kind_(kind), tag_(tag), plain_(plain), line_(line), a_(a), b_(b) {}

  Kind kind_;
  Tag tag_;
  bool plain_;
  uint32_t line_;
  uint32_t a_;
  uint32_t b_;
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<NodeId> children;
  std::string arena;
  NodeId root = 0;

  const Node& operator[](NodeId id) const { return nodes[id]; }
  std::string_view Text(const Node& n) const {
    return std::string_view(arena).substr(n.text_offset(), n.text_length());
  }
  NodeId Child(const Node& n, uint32_t i) const { return children[n.first_child() + i]; }
  // The node an alias stands for; any other node stands for itself.
  NodeId Resolve(NodeId id) const {
    return nodes[id].kind() == Kind::kAlias ? nodes[id].target() : id;
  }
};

enum class LoadStatus {
  kDocument,    // tree holds the first document
  kNoDocument,  // the stream holds no document (empty, blank, comments only)
  kFailed,      // malformed YAML or a bound exceeded; error says which
  kReadFailed,  // the file's own read error, in error as the file gave it
};

// Reads the first document of file into tree. Parsing stops at the end of that document, so
// nothing after it is looked at beyond the marker that ends it.
LoadStatus LoadFirstDocument(utils::File& file, Tree& tree, utils::Error& error);

}  // namespace agent::yaml
