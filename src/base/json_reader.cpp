#include "base/json_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rarada::base {
namespace {

using Json = nlohmann::json;

// kMaxJsonDepth: deep enough for any real document, shallow enough that
// destroying, copying or comparing a Value (all recursive) stays well
// inside a thread's stack even in a sanitizer build, where one level costs
// over a kilobyte.

// nlohmann's texts read "[json.exception.parse_error.101] parse error at
// line 1, column 3: syntax error while parsing value - invalid literal;
// last read: 'tru'". The tag is noise, and the "last read" part echoes the
// input, which may be a secret-bearing answer, into logs.
std::string Reason(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string_view position;
  constexpr std::string_view kAt = "parse error at ";
  if (what.starts_with(kAt)) {
    what.remove_prefix(kAt.size());
    auto colon = what.find(": ");
    if (colon != std::string_view::npos) {
      position = what.substr(0, colon);
      what.remove_prefix(colon + 2);
    }
  }
  std::string reason;
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto last = what.find(kLastRead); last != std::string_view::npos) {
    reason = what.substr(0, last);
    constexpr std::string_view kExpected = "; expected ";
    if (auto expected = what.rfind(kExpected); expected != std::string_view::npos && expected > last) {
      reason += what.substr(expected);
    }
  } else {
    reason = what;
  }
  if (!position.empty()) {
    reason += " at ";
    reason += position;
  }
  return reason;
}

Error Invalid(std::string reason) { return Error::New("invalid JSON: " + std::move(reason)); }

// Builds the Value directly from parse events: no intermediate document,
// and the depth is checked as containers open.
class ValueBuilder {
 public:
  ValueBuilder(const JsonLimits& limits, bool exact_integers) : limits_(limits), exact_integers_(exact_integers) {}

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value(b)); }
  bool number_integer(Json::number_integer_t n) {
    return exact_integers_ ? Add(Value(static_cast<std::int64_t>(n))) : Add(Value(static_cast<double>(n)));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (exact_integers_ && n <= static_cast<Json::number_unsigned_t>(INT64_MAX)) {
      return Add(Value(static_cast<std::int64_t>(n)));
    }
    return Add(Value(static_cast<double>(n)));
  }
  bool number_float(Json::number_float_t x, const Json::string_t&) { return Add(Value(x)); }
  bool string(Json::string_t& s) { return Add(Value(std::move(s))); }
  bool binary(Json::binary_t&) { return Fault("unexpected binary value"); }
  bool start_object(std::size_t) { return Open(Value(ValueMap{})); }
  bool key(Json::string_t& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value(ValueList{})); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = Invalid(Reason(ex));
    return false;
  }

  Expected<Value> Take() {
    if (error_) return Fail(error_);
    return std::move(root_);
  }

 private:
  bool Add(Value v) {
    if (!Count() || Repeated()) return false;
    Place(std::move(v));
    return true;
  }
  bool Repeated() {
    if (!limits_.unique_keys || open_.empty() || !open_.back()->IsMap()) return false;
    if (!open_.back()->AsMap().contains(keys_.back())) return false;
    return !Fault("repeated key");
  }
  bool Count() {
    if (++values_ <= limits_.max_values) return true;
    return Fault(fmt::format("more than {} values", limits_.max_values));
  }
  // Puts a value into the innermost open container, or makes it the root.
  Value* Place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.IsList()) {
      parent.AsList().push_back(std::move(v));
      return &parent.AsList().back();
    }
    // A repeated key replaces the earlier value, as Go's decoder does.
    return &parent.AsMap().insert_or_assign(keys_.back(), std::move(v)).first->second;
  }

  bool Open(Value container) {
    if (open_.size() >= limits_.max_depth) return Fault("exceeded max depth");
    if (!Count() || Repeated()) return false;
    // Pointers into parents stay valid: only the innermost open container
    // grows, and its earlier children are closed by then.
    open_.push_back(Place(std::move(container)));
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool Fault(std::string reason) {
    if (!error_) error_ = Invalid(std::move(reason));
    return false;
  }

  const JsonLimits limits_;
  std::size_t values_ = 0;
  bool exact_integers_;
  Value root_;
  std::vector<Value*> open_;
  std::vector<std::string> keys_;
  Error error_;
};

// Validation only: every event accepted, the first error kept.
class Checker {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = Invalid(Reason(ex));
    return false;
  }
  Error error_;
};

// Where a scalar literal (number, true, false, null) stops.
bool EndsLiteral(char c) {
  return IsJsonSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
}

// The offset just past the closing quote of the string starting at `i`, or
// the end of the text when it never closes.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The length of the JSON number at the start of `s` (RFC 8259's grammar),
// or 0 when none starts there.
std::size_t NumberLength(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// `text` with every well-formed number outside strings written as a zero
// padded with spaces to its length. The parser would turn each into a
// double and refuse one beyond a double's range (1e400), which a reader of
// the literal text never needs; the zero keeps the document exactly as
// valid or invalid as it was, and every offset where it was. A malformed
// number is left for the parser to refuse.
std::string WithNumbersMasked(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      i = SkipString(out, i);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t run = i;
      while (run < out.size() && std::string_view("0123456789+-.eE").find(out[run]) != std::string_view::npos) ++run;
      if (NumberLength(std::string_view(out).substr(i, run - i)) == run - i) {
        out[i] = '0';
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, out.begin() + static_cast<std::ptrdiff_t>(run), ' ');
      }
      i = run;
    } else {
      ++i;
    }
  }
  return out;
}

int Hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsHighSurrogate(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Whether the text holds a \u escape of a surrogate at all: the common
// case, none, costs one search and no copy.
bool MayHoldLoneSurrogate(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 2 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) return true;
  }
  return false;
}

// Each \u escape of a surrogate that is not one half of a high-low pair
// written as \ufffd, in place. Such an escape is grammatical JSON, and
// decoders that take it read it as U+FFFD; the parser refuses it. The
// length and every offset stay as they were.
void ReplaceLoneSurrogates(std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    for (++i; i < text.size() && text[i] != '"';) {
      if (text[i] != '\\') {
        ++i;
        continue;
      }
      const int v = i + 1 < text.size() && text[i + 1] == 'u' ? Hex4(text, i + 2) : -1;
      if (v < 0) {
        i += 2;
        continue;
      }
      const bool paired = IsHighSurrogate(v) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          IsLowSurrogate(Hex4(text, i + 8));
      if (paired) {
        i += 12;
        continue;
      }
      if (IsHighSurrogate(v) || IsLowSurrogate(v)) text.replace(i + 2, 4, "fffd");
      i += 6;
    }
    ++i;
  }
}

// `text` itself, or a copy with its lone surrogates replaced when it may
// hold one; `copy` keeps the copy alive.
std::string_view ReadableJson(std::string_view text, std::string& copy) {
  if (!MayHoldLoneSurrogate(text)) return text;
  copy.assign(text);
  ReplaceLoneSurrogates(copy);
  return copy;
}

// Hands the parser's events on. The parser gives integers as values only,
// so each number's text is found by scanning the input alongside: events
// come in document order, and outside strings the only tokens that start
// with '-' or a digit are numbers.
class LiteralEvents {
 public:
  LiteralEvents(std::string_view text, JsonEventSink& sink) : text_(text), sink_(sink) {}

  bool null() { return Scalar([this] { sink_.Null(); }); }
  bool boolean(bool b) { return Scalar([&] { sink_.Bool(b); }); }
  bool number_integer(Json::number_integer_t) { return Number(); }
  bool number_unsigned(Json::number_unsigned_t) { return Number(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Number(); }
  bool string(Json::string_t& s) { return Scalar([&] { sink_.String(std::move(s)); }); }
  bool binary(Json::binary_t&) { return Fault("unexpected binary value"); }
  bool start_object(std::size_t) { return Open([this] { sink_.StartObject(); }); }
  bool key(Json::string_t& k) {
    sink_.Key(std::move(k));
    return Accepted();
  }
  bool end_object() {
    --depth_;
    sink_.EndObject();
    return Accepted();
  }
  bool start_array(std::size_t) { return Open([this] { sink_.StartArray(); }); }
  bool end_array() {
    --depth_;
    sink_.EndArray();
    return Accepted();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = sink_.Malformed(position, Reason(ex));
    return false;
  }

  Error error_;

 private:
  template <class F>
  bool Scalar(F&& emit) {
    emit();
    return Accepted();
  }
  // The sink sees the container open before the depth is judged, so that
  // a sink with a bound of its own at the same depth tells it in its words.
  template <class F>
  bool Open(F&& emit) {
    ++depth_;
    emit();
    if (!Accepted()) return false;
    if (depth_ > kMaxJsonDepth) return Fault("exceeded max depth");
    return true;
  }
  bool Accepted() {
    if (error_) return false;
    if (Error refused = sink_.Refusal()) {
      error_ = std::move(refused);
      return false;
    }
    return true;
  }
  bool Number() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        pos_ = SkipString(text_, pos_);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        break;
      } else {
        ++pos_;
      }
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view("0123456789+-.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    sink_.Number(text_.substr(start, pos_ - start));
    return Accepted();
  }
  bool Fault(std::string reason) {
    if (!error_) error_ = Invalid(std::move(reason));
    return false;
  }

  std::string_view text_;
  JsonEventSink& sink_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJsonSpace(std::string_view text) {
  while (!text.empty() && IsJsonSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsJsonSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t JsonValueEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  if (i >= s.size()) return s.size();
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c != '[' && c != '{') {
    std::size_t start = i;
    while (i < s.size() && !EndsLiteral(s[i])) ++i;
    // A stray delimiter (such as "]") is taken as the value, so a parser
    // reports it rather than an empty value.
    return i == start ? start + 1 : i;
  }
  std::size_t depth = 0;
  while (i < s.size()) {
    c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return s.size();
}

std::string_view JsonKindOf(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kFloat: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList: return "array";
    case Value::Kind::kMap: return "object";
  }
  return "value";
}

std::string_view JsonKindOfText(std::string_view text) {
  if (text.empty()) return "nothing";
  switch (text.front()) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Expected<Value> ParseJsonValue(std::string_view text) { return ParseJsonValue(text, JsonLimits{}); }

Expected<Value> ParseJsonValue(std::string_view text_in, const JsonLimits& limits) {
  std::string copy;
  const std::string_view text = ReadableJson(text_in, copy);
  ValueBuilder builder(limits, false);
  // The SAX entry point reports errors to the handler instead of throwing.
  Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  return builder.Take();
}

Expected<Value> ParseJsonValueExact(std::string_view text) { return ParseJsonValueExact(text, JsonLimits{}); }

Expected<Value> ParseJsonValueExact(std::string_view text_in, const JsonLimits& limits) {
  std::string copy;
  const std::string_view text = ReadableJson(text_in, copy);
  ValueBuilder builder(limits, true);
  Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  return builder.Take();
}

Error JsonEventSink::Malformed(std::size_t, const std::string& reason) const { return Invalid(reason); }

Expected<void> ParseJsonEvents(std::string_view text, JsonEventSink& sink) {
  LiteralEvents events(text, sink);
  std::string masked = WithNumbersMasked(text);
  if (MayHoldLoneSurrogate(text)) ReplaceLoneSurrogates(masked);
  Json::sax_parse(masked.data(), masked.data() + masked.size(), &events);
  if (events.error_) return Fail(events.error_);
  return {};
}

Expected<void> ValidateJson(std::string_view text_in) {
  std::string copy;
  const std::string_view text = ReadableJson(text_in, copy);
  Checker checker;
  Json::sax_parse(text.data(), text.data() + text.size(), &checker);
  if (checker.error_) return Fail(checker.error_);
  return {};
}

}  // namespace rarada::base
