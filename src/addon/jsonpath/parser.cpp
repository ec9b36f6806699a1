#include "addon/jsonpath/parser.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "addon/jsonpath/iregexp.h"
#include "addon/jsonpath/path.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/strconv.h"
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
using ast::Type;

// I-JSON's exact integers: indices and slice bounds stay inside them.
constexpr std::int64_t kMaxExactInt = (std::int64_t{1} << 53) - 1;
// Longer query texts are refused, which also bounds how deep a run of
// segments can recurse.
constexpr std::size_t kMaxTextBytes = 4096;

struct Signature {
  std::string_view name;
  Function function;
  Type result;
  std::array<Type, 2> params;
  std::size_t arity;
};

constexpr Signature kFunctions[] = {
    {"length", Function::kLength, Type::kValue, {Type::kValue, Type::kValue}, 1},
    {"count", Function::kCount, Type::kValue, {Type::kNodes, Type::kNodes}, 1},
    {"match", Function::kMatch, Type::kLogical, {Type::kValue, Type::kValue}, 2},
    {"search", Function::kSearch, Type::kLogical, {Type::kValue, Type::kValue}, 2},
    {"value", Function::kValue, Type::kValue, {Type::kNodes, Type::kNodes}, 1},
};

const Signature& SignatureOf(Function f) {
  for (const auto& s : kFunctions) {
    if (s.function == f) return s;
  }
  return kFunctions[0];
}

// RFC 9535's blanks are JSON's white space.
bool IsBlank(char c) { return base::IsJsonSpace(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

class Parser {
 public:
  Parser(std::string_view in, ast::Compiled& out) : in_(in), out_(out) {}

  base::Expected<void> Run() {
    if (in_.size() > kMaxTextBytes) return base::Fail(fmt::format("longer than {} bytes", kMaxTextBytes));
    if (!base::ValidUtf8(in_)) return base::Fail("invalid UTF-8");
    if (AtEnd() || Peek() != '$') return base::Fail(At(0, "a query begins with \"$\""));
    if (!ParseQuery(out_.query) ) return base::Fail(error_);
    if (!AtEnd()) return base::Fail(At(pos_, "unexpected text after the query"));
    return {};
  }

 private:
  // ---- basics ----
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  bool PeekIs(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  bool PeekIs(std::string_view s) const { return in_.substr(pos_).starts_with(s); }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }
  static std::string At(std::size_t where, std::string_view what) {
    return fmt::format("{} at offset {}", what, where);
  }
  bool Fault(std::size_t where, std::string_view what) {
    if (error_.empty()) error_ = At(where, what);
    return false;
  }
  bool Fault(std::string_view what) { return Fault(pos_, what); }
  bool Expect(char c) {
    if (!PeekIs(c)) return Fault(fmt::format("expected \"{}\"", c));
    ++pos_;
    return true;
  }

  // Nesting of filters, parentheses and calls, bounded so that a hostile
  // query cannot take the stack.
  bool Enter() {
    if (++depth_ > Path::kMaxNesting) return Fault(fmt::format("nested deeper than {} levels", Path::kMaxNesting));
    return true;
  }
  void Leave() { --depth_; }

  // ---- queries ----
  bool ParseQuery(Query& q) {
    q.relative = Peek() == '@';
    ++pos_;
    while (true) {
      std::size_t save = pos_;
      SkipBlanks();
      if (AtEnd() || (Peek() != '[' && Peek() != '.')) {
        pos_ = save;
        return true;
      }
      Segment seg;
      if (!ParseSegment(seg)) return false;
      q.segments.push_back(std::move(seg));
    }
  }

  bool ParseSegment(Segment& seg) {
    if (PeekIs("..")) {
      pos_ += 2;
      seg.descendant = true;
      if (PeekIs('[')) return ParseBracketed(seg);
      return ParseDotted(seg, "after \"..\"");
    }
    if (PeekIs('.')) {
      ++pos_;
      return ParseDotted(seg, "after \".\"");
    }
    return ParseBracketed(seg);
  }

  bool ParseDotted(Segment& seg, std::string_view where) {
    Selector sel;
    if (PeekIs('*')) {
      ++pos_;
      sel.kind = SelectorKind::kWildcard;
    } else {
      sel.kind = SelectorKind::kName;
      if (!ParseMemberName(sel.name)) return Fault(fmt::format("expected a member name or \"*\" {}", where));
    }
    seg.selectors.push_back(std::move(sel));
    return true;
  }

  static bool NameFirst(char32_t r) { return r == '_' || (r < 0x80 && IsAlpha(static_cast<char>(r))) || r >= 0x80; }

  bool ParseMemberName(std::string& name) {
    std::size_t start = pos_;
    while (!AtEnd()) {
      auto r = base::DecodeRune(in_.substr(pos_));
      bool ok = NameFirst(r.rune) || (r.rune < 0x80 && IsDigit(static_cast<char>(r.rune)) && pos_ > start);
      if (!ok) break;
      pos_ += r.size;
    }
    if (pos_ == start) return false;
    name.assign(in_.substr(start, pos_ - start));
    return true;
  }

  bool ParseBracketed(Segment& seg) {
    ++pos_;  // [
    SkipBlanks();
    while (true) {
      Selector sel;
      if (!ParseSelector(sel)) return false;
      seg.selectors.push_back(std::move(sel));
      SkipBlanks();
      if (PeekIs(',')) {
        ++pos_;
        SkipBlanks();
        continue;
      }
      if (PeekIs(']')) {
        ++pos_;
        return true;
      }
      return Fault("expected \",\" or \"]\"");
    }
  }

  bool ParseSelector(Selector& sel) {
    if (AtEnd()) return Fault("expected a selector");
    char c = Peek();
    if (c == '\'' || c == '"') {
      sel.kind = SelectorKind::kName;
      return ParseString(sel.name);
    }
    if (c == '*') {
      ++pos_;
      sel.kind = SelectorKind::kWildcard;
      return true;
    }
    if (c == '?') {
      ++pos_;
      sel.kind = SelectorKind::kFilter;
      if (!Enter()) return false;
      SkipBlanks();
      auto e = std::make_unique<Expr>();
      std::size_t start = pos_;
      if (!ParseOr(*e) || !ToLogical(*e, start)) return false;
      sel.filter = std::move(e);
      Leave();
      return true;
    }
    if (c == '-' || IsDigit(c) || c == ':') return ParseIndexOrSlice(sel);
    return Fault("expected a selector");
  }

  bool IntAhead() const { return !AtEnd() && (Peek() == '-' || IsDigit(Peek())); }

  bool ParseInt(std::int64_t& out) {
    std::size_t start = pos_;
    bool negative = PeekIs('-');
    if (negative) ++pos_;
    if (!PeekIs('0') && !(pos_ < in_.size() && IsDigit(Peek()))) return Fault("expected an integer");
    if (PeekIs('0')) {
      ++pos_;
      if (negative) return Fault(start, "\"-0\" is not an integer here");
      if (!AtEnd() && IsDigit(Peek())) return Fault(start, "an integer has no leading zeros");
      out = 0;
      return true;
    }
    std::int64_t v = 0;
    while (!AtEnd() && IsDigit(Peek())) {
      v = v * 10 + (Peek() - '0');
      ++pos_;
      if (v > kMaxExactInt) return Fault(start, "integer out of range (beyond 2^53-1)");
    }
    out = negative ? -v : v;
    return true;
  }

  bool ParseIndexOrSlice(Selector& sel) {
    std::optional<std::int64_t> start;
    if (IntAhead()) {
      std::int64_t v;
      if (!ParseInt(v)) return false;
      start = v;
      std::size_t save = pos_;
      SkipBlanks();
      if (!PeekIs(':')) {
        pos_ = save;
        sel.kind = SelectorKind::kIndex;
        sel.index = v;
        return true;
      }
    }
    if (!Expect(':')) return false;
    sel.kind = SelectorKind::kSlice;
    sel.start = start;
    SkipBlanks();
    if (IntAhead()) {
      std::int64_t v;
      if (!ParseInt(v)) return false;
      sel.end = v;
    }
    std::size_t save = pos_;
    SkipBlanks();
    if (!PeekIs(':')) {
      pos_ = save;
      return true;
    }
    ++pos_;
    save = pos_;
    SkipBlanks();
    if (IntAhead()) {
      if (!ParseInt(sel.step)) return false;
    } else {
      pos_ = save;
    }
    return true;
  }

  // A string literal in either quote, with RFC 9535's escapes.
  bool ParseString(std::string& out) {
    const char quote = Peek();
    ++pos_;
    while (true) {
      if (AtEnd()) return Fault("unterminated string");
      char c = Peek();
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fault("control character in a string (escape it)");
      if (c != '\\') {
        auto r = base::DecodeRune(in_.substr(pos_));
        out.append(in_.substr(pos_, r.size));
        pos_ += r.size;
        continue;
      }
      std::size_t esc = pos_;
      ++pos_;
      if (AtEnd()) return Fault("unterminated string");
      c = Peek();
      ++pos_;
      switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case '\'':
        case '"':
          if (c != quote) return Fault(esc, "invalid escape");
          out += c;
          break;
        case 'u': {
          std::uint32_t unit;
          if (!ParseHex4(unit)) return false;
          char32_t rune = unit;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Fault(esc, "lone low surrogate");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!PeekIs("\\u")) return Fault(esc, "lone high surrogate");
            pos_ += 2;
            if (!ParseHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fault(esc, "lone high surrogate");
            rune = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          base::AppendUtf8(out, rune);
          break;
        }
        default: return Fault(esc, "invalid escape");
      }
    }
  }

  bool ParseHex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int h = AtEnd() ? -1 : base::HexDigitValue(Peek());
      if (h < 0) return Fault("expected four hexadecimal digits");
      unit = unit * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // ---- filter expressions ----
  bool ParseOr(Expr& e) {
    std::size_t start = pos_;
    if (!ParseAnd(e)) return false;
    return Chain(e, start, "||", ExprKind::kOr, &Parser::ParseAnd);
  }

  bool ParseAnd(Expr& e) {
    std::size_t start = pos_;
    if (!ParseBasic(e)) return false;
    return Chain(e, start, "&&", ExprKind::kAnd, &Parser::ParseBasic);
  }

  // `first` op operand op operand ...: every operand must be a test.
  bool Chain(Expr& e, std::size_t start, std::string_view op, ExprKind kind, bool (Parser::*operand)(Expr&)) {
    bool chained = false;
    Expr combined;
    while (true) {
      std::size_t save = pos_;
      SkipBlanks();
      if (!PeekIs(op)) {
        pos_ = save;
        break;
      }
      if (!chained) {
        if (!ToLogical(e, start)) return false;
        combined.kind = kind;
        combined.operands.push_back(std::move(e));
        chained = true;
      }
      pos_ += op.size();
      SkipBlanks();
      std::size_t next_start = pos_;
      Expr next;
      if (!(this->*operand)(next) || !ToLogical(next, next_start)) return false;
      combined.operands.push_back(std::move(next));
    }
    if (chained) e = std::move(combined);
    return true;
  }

  bool ParseBasic(Expr& e) {
    if (PeekIs('!')) {
      ++pos_;
      SkipBlanks();
      std::size_t start = pos_;
      Expr inner;
      if (PeekIs('(')) {
        if (!ParseParen(inner)) return false;
      } else {
        if (!ParsePrimary(inner)) return false;
        if (inner.kind == ExprKind::kLiteral) return Fault(start, "\"!\" applies to a test, not a literal");
        if (!ToLogical(inner, start)) return false;
      }
      e.kind = ExprKind::kNot;
      e.operands.push_back(std::move(inner));
      return true;
    }
    if (PeekIs('(')) return ParseParen(e);
    std::size_t start = pos_;
    if (!ParsePrimary(e)) return false;
    std::size_t save = pos_;
    SkipBlanks();
    CompareOp op;
    if (!ParseCompareOp(op)) {
      pos_ = save;
      return true;  // a bare primary: the caller decides what it may be
    }
    SkipBlanks();
    std::size_t rhs_start = pos_;
    Expr rhs;
    if (!ParsePrimary(rhs)) return false;
    if (!ToComparable(e, start) || !ToComparable(rhs, rhs_start)) return false;
    Expr cmp;
    cmp.kind = ExprKind::kCompare;
    cmp.op = op;
    cmp.operands.push_back(std::move(e));
    cmp.operands.push_back(std::move(rhs));
    e = std::move(cmp);
    return true;
  }

  bool ParseParen(Expr& e) {
    if (!Enter()) return false;
    ++pos_;  // (
    SkipBlanks();
    std::size_t start = pos_;
    if (!ParseOr(e) || !ToLogical(e, start)) return false;
    SkipBlanks();
    if (!Expect(')')) return false;
    Leave();
    return true;
  }

  bool ParseCompareOp(CompareOp& op) {
    static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
        {"==", CompareOp::kEq}, {"!=", CompareOp::kNe}, {"<=", CompareOp::kLe},
        {">=", CompareOp::kGe}, {"<", CompareOp::kLt},  {">", CompareOp::kGt}};
    for (auto [text, o] : kOps) {
      if (PeekIs(text)) {
        pos_ += text.size();
        op = o;
        return true;
      }
    }
    return false;
  }

  // A query, a literal or a function call.
  bool ParsePrimary(Expr& e) {
    if (AtEnd()) return Fault("expected an expression");
    char c = Peek();
    if (c == '$' || c == '@') {
      e.kind = ExprKind::kQuery;
      return ParseQuery(e.query);
    }
    if (c == '\'' || c == '"') {
      std::string s;
      if (!ParseString(s)) return false;
      e.kind = ExprKind::kLiteral;
      e.literal = out_.literals.AddString(s);
      return true;
    }
    if (c == '-' || IsDigit(c)) return ParseNumber(e);
    if (IsLower(c)) {
      std::size_t start = pos_;
      while (!AtEnd() && (IsLower(Peek()) || IsDigit(Peek()) || Peek() == '_')) ++pos_;
      std::string_view word = in_.substr(start, pos_ - start);
      if (PeekIs('(')) return ParseCall(e, word, start);
      e.kind = ExprKind::kLiteral;
      if (word == "true") {
        e.literal = out_.literals.AddKeyword(Kind::kTrue);
      } else if (word == "false") {
        e.literal = out_.literals.AddKeyword(Kind::kFalse);
      } else if (word == "null") {
        e.literal = out_.literals.AddKeyword(Kind::kNull);
      } else {
        return Fault(start, fmt::format("unknown word \"{}\"", word));
      }
      return true;
    }
    return Fault("expected an expression");
  }

  // RFC 9535's number: an integer (or "-0"), an optional fraction and an
  // optional exponent.
  bool ParseNumber(Expr& e) {
    std::size_t start = pos_;
    if (PeekIs('-')) ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return Fault(start, "expected a number");
    if (PeekIs('0')) {
      ++pos_;
      if (!AtEnd() && IsDigit(Peek())) return Fault(start, "a number has no leading zeros");
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (PeekIs('.')) {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Fault("expected a digit after \".\"");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (PeekIs('e') || PeekIs('E')) {
      ++pos_;
      if (PeekIs('+') || PeekIs('-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Fault("expected a digit in the exponent");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    auto x = base::ParseFloat64(in_.substr(start, pos_ - start));
    if (!x) return Fault(start, "number out of range");
    e.kind = ExprKind::kLiteral;
    e.literal = out_.literals.AddNumber(*x);
    return true;
  }

  bool ParseCall(Expr& e, std::string_view name, std::size_t start) {
    const Signature* sig = nullptr;
    for (const auto& s : kFunctions) {
      if (s.name == name) sig = &s;
    }
    if (sig == nullptr) return Fault(start, fmt::format("unknown function \"{}\"", name));
    if (!Enter()) return false;
    ++pos_;  // (
    SkipBlanks();
    e.kind = ExprKind::kCall;
    e.function = sig->function;
    std::vector<std::size_t> starts;
    if (!PeekIs(')')) {
      while (true) {
        starts.push_back(pos_);
        Expr arg;
        if (!ParseOr(arg)) return false;
        e.operands.push_back(std::move(arg));
        SkipBlanks();
        if (PeekIs(',')) {
          ++pos_;
          SkipBlanks();
          continue;
        }
        break;
      }
    }
    if (!Expect(')')) return false;
    Leave();
    if (e.operands.size() != sig->arity) {
      return Fault(start, fmt::format("{}() takes {} argument{}", name, sig->arity, sig->arity == 1 ? "" : "s"));
    }
    for (std::size_t i = 0; i < e.operands.size(); ++i) {
      if (!CheckArgument(e.operands[i], sig->params[i], *sig, i, starts[i])) return false;
    }
    if ((sig->function == Function::kMatch || sig->function == Function::kSearch) &&
        e.operands[1].kind == ExprKind::kLiteral) {
      e.literal_pattern = true;
      Node lit = e.operands[1].literal;
      if (lit.kind() == Kind::kString) e.pattern = CompileIRegexp(lit.string());
    }
    return true;
  }

  static Type ResultOf(const Expr& e) { return SignatureOf(e.function).result; }

  bool CheckArgument(Expr& arg, Type want, const Signature& sig, std::size_t i, std::size_t start) {
    auto which = fmt::format("argument {} of {}()", i + 1, sig.name);
    switch (want) {
      case Type::kValue:
        if (arg.kind == ExprKind::kLiteral) return true;
        if (arg.kind == ExprKind::kQuery) {
          if (arg.query.Singular()) return true;
          return Fault(start, which + " must be a single value, but the query may select several nodes");
        }
        if (arg.kind == ExprKind::kCall && ResultOf(arg) == Type::kValue) return true;
        return Fault(start, which + " must be a value");
      case Type::kNodes:
        if (arg.kind == ExprKind::kQuery) return true;
        return Fault(start, which + " must be a query");
      case Type::kLogical:
        return ToLogical(arg, start);
    }
    return false;
  }

  // Makes `e` a test, or refuses what cannot be one.
  bool ToLogical(Expr& e, std::size_t start) {
    switch (e.kind) {
      case ExprKind::kQuery: e.kind = ExprKind::kExists; return true;
      case ExprKind::kLiteral: return Fault(start, "a literal is not a test; compare it with something");
      case ExprKind::kCall:
        if (ResultOf(e) == Type::kLogical) return true;
        return Fault(start, fmt::format("{}() gives a value, not a test; compare it with something",
                                        SignatureOf(e.function).name));
      default: return true;
    }
  }

  // Checks that `e` can stand on one side of a comparison.
  bool ToComparable(Expr& e, std::size_t start) {
    switch (e.kind) {
      case ExprKind::kLiteral: return true;
      case ExprKind::kQuery:
        if (e.query.Singular()) return true;
        return Fault(start, "a query in a comparison must select at most one node");
      case ExprKind::kCall:
        if (ResultOf(e) == Type::kValue) return true;
        return Fault(start, fmt::format("{}() gives a test, not a value; it cannot be compared",
                                        SignatureOf(e.function).name));
      default: return Fault(start, "a test cannot be compared");
    }
  }

  std::string_view in_;
  ast::Compiled& out_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

base::Expected<void> ParseQueryText(std::string_view text, ast::Compiled& out) { return Parser(text, out).Run(); }

}  // namespace rarada::addon::jsonpath

namespace rarada::addon::jsonpath::ast {

bool Query::Singular() const {
  for (const auto& seg : segments) {
    if (seg.descendant || seg.selectors.size() != 1) return false;
    auto k = seg.selectors[0].kind;
    if (k != SelectorKind::kName && k != SelectorKind::kIndex) return false;
  }
  return true;
}

}  // namespace rarada::addon::jsonpath::ast
