// A decoded JSON document laid out for JSONPath queries: one flat array of
// nodes in document order (a node precedes its descendants, members keep the
// order they were written in), so that a descendant walk is a loop over an
// index range and a query allocates nothing but its result list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::base {
class JsonWriter;
}

namespace rarada::addon::jsonpath {

class Document;

enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// A handle to one node of a document; valid while the document lives where
// it is (moving a Document leaves the handles taken before pointing at the
// moved-from object).
class Node {
 public:
  Node() = default;
  Node(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  Kind kind() const;
  bool IsContainer() const { return kind() == Kind::kArray || kind() == Kind::kObject; }
  double number() const;             // kNumber only
  std::string_view string() const;   // kString only
  std::size_t size() const;          // members or elements of a container, else 0
  Node child(std::size_t i) const;   // i < size()
  // The name under which this node is a member of an object ("" otherwise).
  std::string_view name() const;
  // The member called `name` of an object; an empty handle when there is none.
  Node Member(std::string_view name) const;

  explicit operator bool() const { return doc_ != nullptr; }
  const Document* document() const { return doc_; }
  std::uint32_t index() const { return index_; }
  friend bool operator==(const Node&, const Node&) = default;

 private:
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Document {
 public:
  // Deep enough for any real answer; a hostile one deeper than this is
  // refused while decoding rather than walked.
  static constexpr std::size_t kMaxDepth = 1000;

  // One JSON text (RFC 8259, white space around it allowed, nothing after
  // it). Every number becomes a double; one beyond a double's range is
  // refused, as is invalid UTF-8. A repeated member name keeps its last
  // value. Errors read "invalid JSON: ...".
  static base::Expected<Document> Parse(std::string_view text);

  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Node Root() const { return Node(this, 0); }
  bool empty() const { return slots_.empty(); }

  // For building literal values (the query compiler keeps its literals in a
  // document of its own); each adds one root-level scalar.
  Node AddNumber(double x);
  Node AddString(std::string_view s);
  Node AddKeyword(Kind kind);  // kNull, kFalse or kTrue

 private:
  friend class Node;
  friend class Builder;
  friend std::uint32_t SubtreeEnd(Node node);
  friend bool IsDetached(Node node);

  struct Slot {
    Kind kind = Kind::kNull;
    bool detached = false;     // replaced by a later member of the same name
    std::uint32_t end = 0;     // one past the last node of this subtree
    std::uint32_t name_off = 0, name_len = 0;
    double number = 0;
    std::uint32_t off = 0;     // string: text offset; container: first entry in kids_
    std::uint32_t len = 0;     // string: byte length; container: child count
  };

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> kids_;
  std::string text_;
};

// One past the index of the last node below `node` in document order: the
// nodes node.index() .. SubtreeEnd(node)-1 are the node and its descendants.
std::uint32_t SubtreeEnd(Node node);
// A member dropped because a later member of its object has the same name;
// a descendant walk skips its subtree.
bool IsDetached(Node node);

// RFC 9535's equality of two JSON values: numbers by value, strings by
// their characters, arrays element-wise, objects as name-to-value sets.
bool DeepEqual(Node a, Node b);

// The compact JSON text of a node through `writer`: object members sorted
// by name, as a decoded map would be written.
void WriteNode(base::JsonWriter& writer, Node node);

}  // namespace rarada::addon::jsonpath
