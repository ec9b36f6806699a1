#include "addon/jsonpath/iregexp.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "base/text.h"

namespace rarada::addon::jsonpath {
namespace {

// Parentheses deeper than this are refused before the recursion below
// could exhaust the stack.
constexpr int kMaxGroupDepth = 100;

// Every general category but C (Cc, Cf, Cn, Co, Cs). RE2 has no Cn
// (unassigned code points), so the categories that include it are written
// through their complements.
constexpr std::string_view kNotOther = R"(\p{L}\p{M}\p{N}\p{P}\p{S}\p{Z})";
constexpr std::string_view kAssigned = R"(\p{L}\p{M}\p{N}\p{P}\p{S}\p{Z}\p{Cc}\p{Cf}\p{Co}\p{Cs})";

void AppendCodePoint(std::string& out, char32_t c) { out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c)); }

// One character as an RE2 literal outside a class.
void AppendLiteral(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) {
    base::AppendUtf8(out, c);
  } else {
    AppendCodePoint(out, c);
  }
}

class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) {}

  base::Expected<std::string> Run() {
    if (!base::ValidUtf8(in_)) return base::Fail("invalid UTF-8");
    if (!Regexp(0)) return base::Fail(error_);
    if (pos_ != in_.size()) return base::Fail(Where("unexpected character"));
    return std::move(out_);
  }

 private:
  std::string Where(std::string_view what) const { return fmt::format("{} at offset {}", what, pos_); }
  bool Fault(std::string_view what) {
    if (error_.empty()) error_ = Where(what);
    return false;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  char32_t NextRune() {
    auto r = base::DecodeRune(in_.substr(pos_));
    pos_ += r.size;
    return r.rune;
  }

  bool Regexp(int depth) {
    if (!Branch(depth)) return false;
    while (!AtEnd() && Peek() == '|') {
      ++pos_;
      out_ += '|';
      if (!Branch(depth)) return false;
    }
    return true;
  }

  bool Branch(int depth) {
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      if (!Atom(depth)) return false;
      if (!Quantifier()) return false;
    }
    return true;
  }

  bool Quantifier() {
    if (AtEnd()) return true;
    char c = Peek();
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      out_ += c;
      return true;
    }
    if (c != '{') return true;
    ++pos_;
    std::string_view low = Digits();
    if (low.empty()) return Fault("expected a repeat count");
    std::string_view high;
    bool comma = false;
    if (!AtEnd() && Peek() == ',') {
      comma = true;
      ++pos_;
      high = Digits();
    }
    if (AtEnd() || Peek() != '}') return Fault("expected \"}\"");
    ++pos_;
    // RE2 refuses counts above 1000 itself; the text is kept short here so
    // that the comparison below cannot overflow.
    if (low.size() > 9 || high.size() > 9) return Fault("repeat count too large");
    if (!high.empty() && std::stoul(std::string(high)) < std::stoul(std::string(low))) {
      return Fault("repeat range out of order");
    }
    out_ += '{';
    out_ += low;
    if (comma) out_ += ',';
    out_ += high;
    out_ += '}';
    return true;
  }

  std::string_view Digits() {
    std::size_t start = pos_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return in_.substr(start, pos_ - start);
  }

  bool Atom(int depth) {
    char c = Peek();
    switch (c) {
      case '(':
        if (depth >= kMaxGroupDepth) return Fault("groups nested too deeply");
        ++pos_;
        out_ += "(?:";
        if (!Regexp(depth + 1)) return false;
        if (AtEnd() || Peek() != ')') return Fault("expected \")\"");
        ++pos_;
        out_ += ')';
        return true;
      case '.':
        ++pos_;
        out_ += R"([^\n\r])";
        return true;
      case '[': return ClassExpr();
      case '\\': return Escape();
      case '*':
      case '+':
      case '?':
      case '{': return Fault("quantifier without an atom");
      case ')':
      case ']':
      case '}':
      case '|': return Fault("unexpected character");
      default: AppendLiteral(out_, NextRune()); return true;
    }
  }

  // A single-character escape's character, after the backslash; 0 when the
  // next character is not one.
  char32_t SingleCharEscape() {
    if (AtEnd()) return 0;
    char c = Peek();
    switch (c) {
      case 'n': ++pos_; return '\n';
      case 'r': ++pos_; return '\r';
      case 't': ++pos_; return '\t';
      case '(': case ')': case '*': case '+': case '-': case '.': case '?':
      case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
        ++pos_;
        return static_cast<char32_t>(c);
      default: return 0;
    }
  }

  // \p{...} or \P{...} after the backslash: the category name and whether
  // it is complemented. Empty when it is not one.
  struct Category {
    std::string name;
    bool complement = false;
  };
  bool CategoryEscape(Category& cat) {
    cat.complement = Peek() == 'P';
    ++pos_;
    if (AtEnd() || Peek() != '{') return Fault("expected \"{\"");
    ++pos_;
    std::size_t start = pos_;
    while (!AtEnd() && Peek() != '}') ++pos_;
    if (AtEnd()) return Fault("expected \"}\"");
    cat.name = std::string(in_.substr(start, pos_ - start));
    ++pos_;
    static constexpr std::string_view kValid[] = {
        "L", "Ll", "Lm", "Lo", "Lt", "Lu", "M", "Mc", "Me", "Mn", "N", "Nd", "Nl", "No",
        "P", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "Z", "Zl", "Zp", "Zs",
        "S", "Sc", "Sk", "Sm", "So", "C", "Cc", "Cf", "Cn", "Co"};
    for (std::string_view v : kValid) {
      if (v == cat.name) return true;
    }
    return Fault("unknown character category");
  }

  bool Escape() {
    ++pos_;
    if (AtEnd()) return Fault("trailing backslash");
    if (Peek() == 'p' || Peek() == 'P') {
      Category cat;
      if (!CategoryEscape(cat)) return false;
      if (cat.name == "C") {
        out_ += cat.complement ? "[" : "[^";
        out_ += kNotOther;
        out_ += ']';
      } else if (cat.name == "Cn") {
        out_ += cat.complement ? "[" : "[^";
        out_ += kAssigned;
        out_ += ']';
      } else {
        out_ += cat.complement ? "\\P{" : "\\p{";
        out_ += cat.name;
        out_ += '}';
      }
      return true;
    }
    char32_t c = SingleCharEscape();
    if (c == 0) return Fault("unknown escape");
    AppendLiteral(out_, c);
    return true;
  }

  // One CCchar: a character other than - [ \ ], or a single-character
  // escape. Gives false (without a fault) when the next character is none.
  bool ClassChar(char32_t& c) {
    if (AtEnd()) return false;
    char p = Peek();
    if (p == '-' || p == '[' || p == ']') return false;
    if (p == '\\') {
      if (pos_ + 1 < in_.size() && (in_[pos_ + 1] == 'p' || in_[pos_ + 1] == 'P')) return false;
      std::size_t save = pos_;
      ++pos_;
      c = SingleCharEscape();
      if (c == 0) {
        pos_ = save;
        return false;
      }
      return true;
    }
    c = NextRune();
    return true;
  }

  bool ClassExpr() {
    ++pos_;  // [
    bool negated = false;
    if (!AtEnd() && Peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::string items;
    // The categories that hold Cn cannot stand inside an RE2 class; a
    // positive class takes them as an alternative beside it.
    std::string outside;
    bool any = false;
    if (!AtEnd() && Peek() == '-') {
      ++pos_;
      AppendCodePoint(items, '-');
      any = true;
    }
    while (true) {
      if (AtEnd()) return Fault("expected \"]\"");
      if (Peek() == ']') break;
      if (Peek() == '-') {
        // Only as the last character of the class.
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] == ']') {
          ++pos_;
          AppendCodePoint(items, '-');
          any = true;
          continue;
        }
        return Fault("misplaced \"-\" in a class");
      }
      if (Peek() == '\\' && pos_ + 1 < in_.size() && (in_[pos_ + 1] == 'p' || in_[pos_ + 1] == 'P')) {
        ++pos_;
        Category cat;
        if (!CategoryEscape(cat)) return false;
        any = true;
        bool holds_cn = (cat.name == "C" || cat.name == "Cn") && !cat.complement;
        if (holds_cn) {
          if (negated) return Fault("a negated class cannot hold \\p{C} or \\p{Cn} here");
          outside = cat.name == "C" ? std::string(kNotOther) : std::string(kAssigned);
          continue;
        }
        if (cat.name == "C") {
          items += kNotOther;  // \P{C}
        } else if (cat.name == "Cn") {
          items += kAssigned;  // \P{Cn}
        } else {
          items += cat.complement ? "\\P{" : "\\p{";
          items += cat.name;
          items += '}';
        }
        continue;
      }
      char32_t low = 0;
      if (!ClassChar(low)) return Fault("unexpected character in a class");
      any = true;
      char32_t high = low;
      if (!AtEnd() && Peek() == '-' && !(pos_ + 1 < in_.size() && in_[pos_ + 1] == ']')) {
        ++pos_;
        if (!ClassChar(high)) return Fault("unexpected character in a class");
        if (high < low) return Fault("class range out of order");
      }
      AppendCodePoint(items, low);
      if (high != low) {
        items += '-';
        AppendCodePoint(items, high);
      }
    }
    ++pos_;  // ]
    if (!any) return Fault("empty class");
    if (outside.empty()) {
      out_ += negated ? "[^" : "[";
      out_ += items;
      out_ += ']';
      return true;
    }
    out_ += "(?:[^";
    out_ += outside;
    out_ += ']';
    if (!items.empty()) {
      out_ += "|[";
      out_ += items;
      out_ += ']';
    }
    out_ += ')';
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  std::string error_;
};

}  // namespace

base::Expected<std::string> TranslateIRegexp(std::string_view pattern) { return Translator(pattern).Run(); }

std::shared_ptr<const re2::RE2> CompileIRegexp(std::string_view pattern) {
  auto translated = TranslateIRegexp(pattern);
  if (!translated) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  auto re = std::make_shared<const re2::RE2>(*translated, options);
  if (!re->ok()) return nullptr;
  return re;
}

bool IRegexpMatches(const re2::RE2& re, std::string_view text, bool whole) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                  whole ? re2::RE2::ANCHOR_BOTH : re2::RE2::UNANCHORED, nullptr, 0);
}

}  // namespace rarada::addon::jsonpath
