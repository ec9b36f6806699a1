#include "addon/jsonpath/document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace rarada::addon::jsonpath {

Kind Node::kind() const { return doc_->slots_[index_].kind; }
double Node::number() const { return doc_->slots_[index_].number; }

std::string_view Node::string() const {
  const auto& s = doc_->slots_[index_];
  return std::string_view(doc_->text_).substr(s.off, s.len);
}

std::size_t Node::size() const {
  const auto& s = doc_->slots_[index_];
  return s.kind == Kind::kArray || s.kind == Kind::kObject ? s.len : 0;
}

Node Node::child(std::size_t i) const {
  const auto& s = doc_->slots_[index_];
  return Node(doc_, doc_->kids_[s.off + i]);
}

std::string_view Node::name() const {
  const auto& s = doc_->slots_[index_];
  return std::string_view(doc_->text_).substr(s.name_off, s.name_len);
}

Node Node::Member(std::string_view want) const {
  if (kind() != Kind::kObject) return {};
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i) {
    Node c = child(i);
    if (c.name() == want) return c;
  }
  return {};
}

std::uint32_t SubtreeEnd(Node node) { return node.document()->slots_[node.index()].end; }
bool IsDetached(Node node) { return node.document()->slots_[node.index()].detached; }

Node Document::AddNumber(double x) {
  Slot s;
  s.kind = Kind::kNumber;
  s.number = x;
  s.end = static_cast<std::uint32_t>(slots_.size() + 1);
  slots_.push_back(s);
  return Node(this, static_cast<std::uint32_t>(slots_.size() - 1));
}

Node Document::AddString(std::string_view text) {
  Slot s;
  s.kind = Kind::kString;
  s.off = static_cast<std::uint32_t>(text_.size());
  s.len = static_cast<std::uint32_t>(text.size());
  s.end = static_cast<std::uint32_t>(slots_.size() + 1);
  text_.append(text);
  slots_.push_back(s);
  return Node(this, static_cast<std::uint32_t>(slots_.size() - 1));
}

Node Document::AddKeyword(Kind kind) {
  Slot s;
  s.kind = kind;
  s.end = static_cast<std::uint32_t>(slots_.size() + 1);
  slots_.push_back(s);
  return Node(this, static_cast<std::uint32_t>(slots_.size() - 1));
}

// A number's value as JSON readers take it: an integer that fits 64 bits
// converted from the integer (so "-0" is 0), anything else read as a
// double, which may come out infinite.
double NumberValue(std::string_view literal) {
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    const char* end = literal.data() + literal.size();
    std::int64_t i = 0;
    if (auto [p, ec] = std::from_chars(literal.data(), end, i); ec == std::errc() && p == end) {
      return static_cast<double>(i);
    }
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(literal.data(), end, u); ec == std::errc() && p == end) {
      return static_cast<double>(u);
    }
  }
  return std::strtod(std::string(literal).c_str(), nullptr);
}

// Fills a Document from the parse events, with no intermediate tree.
// Children wait on one shared stack until their container closes, then move
// to the container's run of kids_.
class Builder final : public base::JsonEventSink {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  void Null() override { Open(Kind::kNull); }
  void Bool(bool b) override { Open(b ? Kind::kTrue : Kind::kFalse); }
  void Number(std::string_view literal) override {
    const double x = NumberValue(literal);
    if (!std::isfinite(x)) {
      Fault("number out of range");
      return;
    }
    doc_.slots_[Open(Kind::kNumber)].number = x;
  }
  void String(std::string s) override {
    std::uint32_t i = Open(Kind::kString);
    auto& slot = doc_.slots_[i];
    slot.off = static_cast<std::uint32_t>(doc_.text_.size());
    slot.len = static_cast<std::uint32_t>(s.size());
    doc_.text_.append(s);
  }
  void StartObject() override { Container(Kind::kObject); }
  void Key(std::string k) override {
    name_off_ = static_cast<std::uint32_t>(doc_.text_.size());
    name_len_ = static_cast<std::uint32_t>(k.size());
    doc_.text_.append(k);
  }
  void EndObject() override { Close(); }
  void StartArray() override { Container(Kind::kArray); }
  void EndArray() override { Close(); }
  base::Error Refusal() const override { return error_; }
  // The parser's own text quotes the input it last read, which may be a
  // secret-bearing answer; the position is enough to find the fault.
  base::Error Malformed(std::size_t position, const std::string&) const override {
    return base::Error::New("invalid JSON: syntax error at offset " + std::to_string(position > 0 ? position - 1 : 0));
  }

 private:
  std::uint32_t Open(Kind kind) {
    auto index = static_cast<std::uint32_t>(doc_.slots_.size());
    Document::Slot s;
    s.kind = kind;
    s.end = index + 1;
    if (!open_.empty() && doc_.slots_[open_.back()].kind == Kind::kObject) {
      s.name_off = name_off_;
      s.name_len = name_len_;
    }
    doc_.slots_.push_back(s);
    if (!open_.empty()) pending_.push_back(index);
    return index;
  }
  void Container(Kind kind) {
    if (open_.size() >= Document::kMaxDepth) {
      Fault("nested deeper than " + std::to_string(Document::kMaxDepth) + " levels");
      return;
    }
    std::uint32_t i = Open(kind);
    open_.push_back(i);
    starts_.push_back(static_cast<std::uint32_t>(pending_.size()));
  }
  void Close() {
    std::uint32_t i = open_.back();
    std::uint32_t start = starts_.back();
    open_.pop_back();
    starts_.pop_back();
    auto& slots = doc_.slots_;
    std::span<std::uint32_t> children(pending_.data() + start, pending_.size() - start);
    if (slots[i].kind == Kind::kObject) DetachRepeatedNames(children);
    slots[i].off = static_cast<std::uint32_t>(doc_.kids_.size());
    for (std::uint32_t c : children) {
      if (!slots[c].detached) doc_.kids_.push_back(c);
    }
    slots[i].len = static_cast<std::uint32_t>(doc_.kids_.size() - slots[i].off);
    slots[i].end = static_cast<std::uint32_t>(slots.size());
    pending_.resize(start);
  }
  std::string_view NameOf(std::uint32_t i) const {
    const auto& s = doc_.slots_[i];
    return std::string_view(doc_.text_).substr(s.name_off, s.name_len);
  }
  // Every member but the last of each name is detached. Small objects are
  // compared pairwise; large ones are sorted so that a hostile answer with
  // many members cannot make this quadratic.
  void DetachRepeatedNames(std::span<std::uint32_t> members) {
    auto& slots = doc_.slots_;
    if (members.size() <= 16) {
      for (std::size_t a = 0; a < members.size(); ++a) {
        for (std::size_t b = a + 1; b < members.size(); ++b) {
          if (NameOf(members[a]) == NameOf(members[b])) {
            slots[members[a]].detached = true;
            break;
          }
        }
      }
      return;
    }
    sorted_.assign(members.begin(), members.end());
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return NameOf(x) < NameOf(y); });
    for (std::size_t k = 0; k + 1 < sorted_.size(); ++k) {
      if (NameOf(sorted_[k]) == NameOf(sorted_[k + 1])) slots[sorted_[k]].detached = true;
    }
  }
  void Fault(std::string reason) {
    if (!error_) error_ = base::Error::New("invalid JSON: " + std::move(reason));
  }

  Document& doc_;
  std::vector<std::uint32_t> open_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> pending_;
  std::vector<std::uint32_t> sorted_;
  std::uint32_t name_off_ = 0, name_len_ = 0;
  base::Error error_;
};

base::Expected<Document> Document::Parse(std::string_view text) {
  // Offsets are 32 bits; answers are far smaller than this.
  if (text.size() >= (std::size_t{1} << 31)) return base::Fail("invalid JSON: document too large");
  Document doc;
  Builder builder(doc);
  if (auto parsed = base::ParseJsonEvents(text, builder); !parsed) return base::Fail(parsed.error());
  return doc;
}

bool DeepEqual(Node a, Node b) {
  std::vector<std::pair<Node, Node>> todo;
  todo.emplace_back(a, b);
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case Kind::kNull:
      case Kind::kFalse:
      case Kind::kTrue: break;
      case Kind::kNumber:
        if (x.number() != y.number()) return false;
        break;
      case Kind::kString:
        if (x.string() != y.string()) return false;
        break;
      case Kind::kArray:
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) todo.emplace_back(x.child(i), y.child(i));
        break;
      case Kind::kObject: {
        const std::size_t n = x.size();
        if (n != y.size()) return false;
        if (n <= 16) {
          for (std::size_t i = 0; i < n; ++i) {
            Node member = x.child(i);
            Node other = y.Member(member.name());
            if (!other) return false;
            todo.emplace_back(member, other);
          }
          break;
        }
        // Large objects are matched by sorted names, so that comparing two
        // of them is not quadratic in their size.
        auto sorted = [n](Node obj) {
          std::vector<Node> members(n);
          for (std::size_t i = 0; i < n; ++i) members[i] = obj.child(i);
          std::sort(members.begin(), members.end(), [](Node l, Node r) { return l.name() < r.name(); });
          return members;
        };
        std::vector<Node> xs = sorted(x), ys = sorted(y);
        for (std::size_t i = 0; i < n; ++i) {
          if (xs[i].name() != ys[i].name()) return false;
          todo.emplace_back(xs[i], ys[i]);
        }
        break;
      }
    }
  }
  return true;
}

void WriteNode(base::JsonWriter& writer, Node root) {
  struct Frame {
    Node node;
    std::vector<std::uint32_t> order;  // members by name, for an object
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto write = [&](Node n) {
    switch (n.kind()) {
      case Kind::kNull: writer.Null(); return;
      case Kind::kFalse: writer.Bool(false); return;
      case Kind::kTrue: writer.Bool(true); return;
      case Kind::kNumber: writer.Float(n.number()); return;
      case Kind::kString: writer.String(n.string()); return;
      case Kind::kArray:
        writer.BeginArray();
        stack.push_back({n, {}, 0});
        return;
      case Kind::kObject: {
        writer.BeginObject();
        Frame f{n, {}, 0};
        f.order.resize(n.size());
        for (std::uint32_t i = 0; i < f.order.size(); ++i) f.order[i] = i;
        std::sort(f.order.begin(), f.order.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return n.child(x).name() < n.child(y).name(); });
        stack.push_back(std::move(f));
        return;
      }
    }
  };
  write(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.size()) {
      if (top.node.kind() == Kind::kObject) {
        writer.EndObject();
      } else {
        writer.EndArray();
      }
      stack.pop_back();
      continue;
    }
    Node child;
    if (top.node.kind() == Kind::kObject) {
      child = top.node.child(top.order[top.next++]);
      writer.Key(child.name());
    } else {
      child = top.node.child(top.next++);
    }
    write(child);  // may grow the stack: `top` is not used after this
  }
}

}  // namespace rarada::addon::jsonpath
