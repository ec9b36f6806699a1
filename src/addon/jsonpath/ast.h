// The compiled form of a JSONPath query: segments of selectors and the
// typed expressions of filters, checked when the query is compiled and only
// read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addon/jsonpath/document.h"

namespace re2 {
class RE2;
}

namespace rarada::addon::jsonpath::ast {

struct Expr;

enum class SelectorKind { kName, kWildcard, kIndex, kSlice, kFilter };

struct Selector {
  SelectorKind kind = SelectorKind::kWildcard;
  std::string name;                   // kName
  std::int64_t index = 0;             // kIndex
  std::optional<std::int64_t> start;  // kSlice
  std::optional<std::int64_t> end;
  std::int64_t step = 1;
  std::unique_ptr<Expr> filter;       // kFilter: a logical expression
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct Query {
  bool relative = false;  // starts at @ rather than $
  std::vector<Segment> segments;
  // Every segment a child segment with one name or index selector: the
  // query selects at most one node.
  bool Singular() const;
};

// The three types of RFC 9535's function extensions.
enum class Type { kValue, kLogical, kNodes };

enum class Function { kLength, kCount, kMatch, kSearch, kValue };

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe };

enum class ExprKind {
  kOr,
  kAnd,
  kNot,
  kCompare,
  kExists,   // a query used as a test: true when it selects any node
  kQuery,    // a query as a value (singular) or as a node list
  kLiteral,
  kCall,
};

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  std::vector<Expr> operands;  // kOr, kAnd, kNot, kCompare (two), kCall (arguments)
  CompareOp op = CompareOp::kEq;
  Query query;                 // kExists, kQuery
  Node literal;                // kLiteral: a node of the compiled path's own document
  Function function = Function::kLength;
  // match() and search() with a literal pattern: compiled once; none when
  // the pattern is not I-Regexp (the call is then always false).
  bool literal_pattern = false;
  std::shared_ptr<const re2::RE2> pattern;
};

struct Compiled {
  std::string text;
  Query query;
  Document literals;
};

}  // namespace rarada::addon::jsonpath::ast
