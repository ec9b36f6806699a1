#include "addon/jsonpath/path.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "addon/jsonpath/ast.h"
#include "addon/jsonpath/iregexp.h"
#include "addon/jsonpath/parser.h"
#include "base/text.h"

namespace rarada::addon::jsonpath {
namespace {

using ast::CompareOp;
using ast::Expr;
using ast::ExprKind;
using ast::Function;
using ast::Query;
using ast::Segment;
using ast::Selector;
using ast::SelectorKind;

// A non-owning callable, so that the walk below hands continuations down
// without allocating.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Gives false to stop the walk.
using Sink = FunctionRef<bool(Node)>;

// A filter expression's value: a node (of the document or of the path's
// literals), a number a function computed, or Nothing.
struct Val {
  enum class Tag { kNothing, kNode, kNumber } tag = Tag::kNothing;
  Node node;
  double number = 0;

  static Val Of(Node n) { return n ? Val{Tag::kNode, n, 0} : Val{}; }
  static Val Number(double x) { return Val{Tag::kNumber, {}, x}; }
  bool IsNumber() const { return tag == Tag::kNumber || (tag == Tag::kNode && node.kind() == Kind::kNumber); }
  double AsNumber() const { return tag == Tag::kNumber ? number : node.number(); }
  bool IsString() const { return tag == Tag::kNode && node.kind() == Kind::kString; }
};

bool Equal(const Val& a, const Val& b) {
  if (a.tag == Val::Tag::kNothing || b.tag == Val::Tag::kNothing) return a.tag == b.tag;
  if (a.IsNumber() || b.IsNumber()) return a.IsNumber() && b.IsNumber() && a.AsNumber() == b.AsNumber();
  return DeepEqual(a.node, b.node);
}

bool Less(const Val& a, const Val& b) {
  if (a.IsNumber() && b.IsNumber()) return a.AsNumber() < b.AsNumber();
  // UTF-8's byte order is the order of the code points.
  if (a.IsString() && b.IsString()) return a.node.string() < b.node.string();
  return false;
}

bool Compare(CompareOp op, const Val& a, const Val& b) {
  switch (op) {
    case CompareOp::kEq: return Equal(a, b);
    case CompareOp::kNe: return !Equal(a, b);
    case CompareOp::kLt: return Less(a, b);
    case CompareOp::kLe: return Less(a, b) || Equal(a, b);
    case CompareOp::kGt: return Less(b, a);
    case CompareOp::kGe: return Less(b, a) || Equal(a, b);
  }
  return false;
}

// The slice's selected indices, by the RFC's normative bounds.
template <class Each>
bool ForSlice(const Selector& sel, std::int64_t len, Each&& each) {
  const std::int64_t step = sel.step;
  if (step == 0) return true;
  auto normalize = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
  if (step > 0) {
    std::int64_t start = normalize(sel.start.value_or(0));
    std::int64_t end = normalize(sel.end.value_or(len));
    std::int64_t lower = std::min(std::max(start, std::int64_t{0}), len);
    std::int64_t upper = std::min(std::max(end, std::int64_t{0}), len);
    for (std::int64_t i = lower; i < upper; i += step) {
      if (!each(i)) return false;
    }
  } else {
    std::int64_t start = normalize(sel.start.value_or(len - 1));
    std::int64_t end = sel.end ? normalize(*sel.end) : -1;
    std::int64_t upper = std::min(std::max(start, std::int64_t{-1}), len - 1);
    std::int64_t lower = std::min(std::max(end, std::int64_t{-1}), len - 1);
    for (std::int64_t i = upper; lower < i; i += step) {
      if (!each(i)) return false;
    }
  }
  return true;
}

class Run {
 public:
  explicit Run(Node root) : root_(root) {}

  bool exhausted() const { return exhausted_; }

  bool Walk(const std::vector<Segment>& segments, std::size_t i, Node node, Sink sink) {
    if (i == segments.size()) return Step() && sink(node);
    auto next = [&](Node child) { return Walk(segments, i + 1, child, sink); };
    const Segment& seg = segments[i];
    if (!seg.descendant) return ApplySegment(seg, node, next);
    const Document* doc = node.document();
    const std::uint32_t end = SubtreeEnd(node);
    for (std::uint32_t k = node.index(); k < end;) {
      Node d(doc, k);
      if (IsDetached(d)) {
        k = SubtreeEnd(d);
        continue;
      }
      if (!Step() || !ApplySegment(seg, d, next)) return false;
      ++k;
    }
    return true;
  }

  bool RunQuery(const Query& q, Node current, Sink sink) {
    return Walk(q.segments, 0, q.relative ? current : root_, sink);
  }

 private:
  bool Step() { return Charge(1); }
  bool Charge(std::uint64_t steps) {
    steps_ += steps;
    if (steps_ > Path::kMaxSteps) exhausted_ = true;
    return !exhausted_;
  }

  bool ApplySegment(const Segment& seg, Node node, Sink each) {
    for (const Selector& sel : seg.selectors) {
      if (!ApplySelector(sel, node, each)) return false;
    }
    return true;
  }

  bool ApplySelector(const Selector& sel, Node node, Sink each) {
    const Kind kind = node.kind();
    switch (sel.kind) {
      case SelectorKind::kName: {
        if (kind != Kind::kObject) return true;
        // A name is looked up member by member: each member costs a step.
        if (!Charge(1 + node.size())) return false;
        Node m = node.Member(sel.name);
        return !m || each(m);
      }
      case SelectorKind::kWildcard: {
        const std::size_t n = node.size();
        for (std::size_t i = 0; i < n; ++i) {
          if (!Step() || !each(node.child(i))) return false;
        }
        return true;
      }
      case SelectorKind::kIndex: {
        if (kind != Kind::kArray) return true;
        const auto len = static_cast<std::int64_t>(node.size());
        std::int64_t i = sel.index >= 0 ? sel.index : len + sel.index;
        if (i < 0 || i >= len) return true;
        return each(node.child(static_cast<std::size_t>(i)));
      }
      case SelectorKind::kSlice: {
        if (kind != Kind::kArray) return true;
        return ForSlice(sel, static_cast<std::int64_t>(node.size()), [&](std::int64_t i) {
          return Step() && each(node.child(static_cast<std::size_t>(i)));
        });
      }
      case SelectorKind::kFilter: {
        const std::size_t n = node.size();
        for (std::size_t i = 0; i < n; ++i) {
          Node c = node.child(i);
          if (!Step()) return false;
          bool keep = Test(*sel.filter, c);
          if (exhausted_) return false;
          if (keep && !each(c)) return false;
        }
        return true;
      }
    }
    return true;
  }

  bool Test(const Expr& e, Node current) {
    switch (e.kind) {
      case ExprKind::kOr:
        for (const Expr& o : e.operands) {
          if (Test(o, current)) return true;
        }
        return false;
      case ExprKind::kAnd:
        for (const Expr& o : e.operands) {
          if (!Test(o, current)) return false;
        }
        return true;
      case ExprKind::kNot: return !Test(e.operands[0], current);
      case ExprKind::kExists: {
        bool found = false;
        RunQuery(e.query, current, [&](Node) {
          found = true;
          return false;
        });
        return found;
      }
      case ExprKind::kCompare: {
        Val a = Value(e.operands[0], current);
        Val b = Value(e.operands[1], current);
        // Comparing containers walks them whole.
        for (const Val* v : {&a, &b}) {
          if (v->tag == Val::Tag::kNode && v->node.IsContainer() &&
              !Charge(SubtreeEnd(v->node) - v->node.index())) {
            return false;
          }
        }
        return Compare(e.op, a, b);
      }
      case ExprKind::kCall: return Matches(e, current);
      case ExprKind::kQuery:
      case ExprKind::kLiteral: return false;  // refused by the compiler
    }
    return false;
  }

  // match() and search(): false unless both arguments are strings and the
  // pattern is I-Regexp.
  bool Matches(const Expr& e, Node current) {
    Val subject = Value(e.operands[0], current);
    if (!subject.IsString()) return false;
    const std::string_view text = subject.node.string();
    // Matching is linear in the text, and a pattern taken from the answer
    // is compiled here: both count toward the run's bound.
    if (!Charge(1 + text.size() / 16)) return false;
    const bool whole = e.function == Function::kMatch;
    if (e.literal_pattern) return e.pattern && IRegexpMatches(*e.pattern, text, whole);
    Val pattern = Value(e.operands[1], current);
    if (!pattern.IsString() || !Charge(1 + pattern.node.string().size())) return false;
    auto re = CompileIRegexp(pattern.node.string());
    return re && IRegexpMatches(*re, text, whole);
  }

  Val Value(const Expr& e, Node current) {
    switch (e.kind) {
      case ExprKind::kLiteral: return Val::Of(e.literal);
      case ExprKind::kQuery: {
        Node first;
        RunQuery(e.query, current, [&](Node n) {
          first = n;
          return false;
        });
        return Val::Of(first);
      }
      case ExprKind::kCall: return Call(e, current);
      default: return {};
    }
  }

  Val Call(const Expr& e, Node current) {
    switch (e.function) {
      case Function::kLength: {
        Val v = Value(e.operands[0], current);
        if (v.tag != Val::Tag::kNode) return {};
        switch (v.node.kind()) {
          case Kind::kString: return Val::Number(static_cast<double>(base::RuneCount(v.node.string())));
          case Kind::kArray:
          case Kind::kObject: return Val::Number(static_cast<double>(v.node.size()));
          default: return {};
        }
      }
      case Function::kCount: {
        std::size_t n = 0;
        RunQuery(e.operands[0].query, current, [&](Node) {
          ++n;
          return true;
        });
        return Val::Number(static_cast<double>(n));
      }
      case Function::kValue: {
        std::size_t n = 0;
        Node only;
        RunQuery(e.operands[0].query, current, [&](Node node) {
          only = node;
          return ++n < 2;
        });
        return n == 1 ? Val::Of(only) : Val{};
      }
      case Function::kMatch:
      case Function::kSearch: return {};  // tests, refused as values by the compiler
    }
    return {};
  }

  Node root_;
  std::uint64_t steps_ = 0;
  bool exhausted_ = false;
};

}  // namespace

const base::Error& ErrTooManySteps() {
  static const base::Error err =
      base::Error::New(fmt::format("JSONPath query took more than {} steps", Path::kMaxSteps));
  return err;
}

base::Expected<Path> Path::Compile(std::string_view text) {
  auto compiled = std::make_shared<ast::Compiled>();
  compiled->text = std::string(text);
  if (auto ok = ParseQueryText(text, *compiled); !ok) return base::Fail(ok.error());
  return Path(std::move(compiled));
}

base::Expected<std::vector<Node>> Path::Select(Node root, std::size_t max_nodes) const {
  std::vector<Node> out;
  if (max_nodes == 0) return out;
  Run run(root);
  run.RunQuery(compiled_->query, root, [&](Node n) {
    out.push_back(n);
    return out.size() < max_nodes;
  });
  if (run.exhausted()) return base::Fail(ErrTooManySteps());
  return out;
}

const std::string& Path::text() const { return compiled_->text; }

}  // namespace rarada::addon::jsonpath
