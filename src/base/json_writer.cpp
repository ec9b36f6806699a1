#include "base/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/strconv.h"
#include "base/text.h"

namespace rarada::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string_view NonFiniteText(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

// "\u00XX" for a byte below 0x80.
void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0x0f];
}

// The bytes that stand for themselves inside a quoted text: printable
// ASCII but the quote and the backslash, and, when markup is escaped, < > &.
// Indexed by [escape_html][byte].
struct PlainBytes {
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int b = 0x20; b < 0x80; ++b) {
      const bool special = b == '"' || b == '\\';
      const bool markup = b == '<' || b == '>' || b == '&';
      plain[0][b] = !special;
      plain[1][b] = !special && !markup;
    }
  }
};
constexpr PlainBytes kPlainBytes;

void AppendQuoted(std::string& out, std::string_view text, const JsonQuoteOptions& options = {}) {
  const bool* plain = kPlainBytes.plain[options.escape_html ? 1 : 0];
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Most texts are plain throughout: each run of plain bytes goes in at once.
    std::size_t run = i;
    while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (options.short_escapes && b == '\b') {
        out += "\\b";
      } else if (options.short_escapes && b == '\f') {
        out += "\\f";
      } else {
        // The other control bytes, and markup when it is escaped.
        AppendByteEscape(out, b);
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.size == 1) {
      out += "\\ufffd";
    } else if ((r.rune == 0x2028 || r.rune == 0x2029) && options.escape_line_separators) {
      // Line and paragraph separators end a line in JavaScript source.
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, r.size);
    }
    i += r.size;
  }
  out += '"';
}

void AppendNewline(std::string& out, std::string_view indent, std::size_t depth) {
  out += '\n';
  for (std::size_t i = 0; i < depth; ++i) out += indent;
}

// Copies valid JSON without white space between tokens, escaping inside
// strings what AppendQuoted escapes for markup; everything else (number
// spelling, existing escapes) stays as written.
std::string Compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (!in_string) {
      if (IsJsonSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (c == '<' || c == '>' || c == '&') {
      AppendByteEscape(out, static_cast<unsigned char>(c));
      continue;
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// Lays compact JSON out as json.Indent does, starting at `depth`: each
// element on its own line, ": " after keys, empty containers kept as {} / [].
void AppendIndented(std::string& out, std::string_view compact, std::string_view indent,
                    std::size_t depth) {
  bool in_string = false;
  bool escaped = false;
  bool need_indent = false;
  for (char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      AppendNewline(out, indent, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        AppendNewline(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          AppendNewline(out, indent, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// Appends the JSON text of a finite `x` from 1e-6 up to 2^53 straight from
// std::to_chars: there the shortest fixed text that reads back as `x` is
// the text FormatFloatJson gives (the shortest digits; no integer is
// rounded yet), without the strings it goes through. False, and nothing
// appended, outside that range.
bool AppendFixedFloat(std::string& out, double x) {
  const double abs = std::fabs(x);
  if (!(abs >= 1e-6 && abs < 9007199254740992.0)) return false;
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed);
  if (ec != std::errc()) return false;
  out.append(text, end);
  return true;
}

}  // namespace

std::string FormatFloatPlain(double x) { return FormatFloat(x, 'f'); }

std::string FormatFloatJson(double x) {
  double abs = std::fabs(x);
  if (!std::isfinite(x) || abs == 0 || (abs >= 1e-6 && abs < 1e21)) return FormatFloat(x, 'f');
  std::string out = FormatFloat(x, 'e');
  // "1e-07" reads better as "1e-7"; positive exponents keep two digits.
  std::size_t n = out.size();
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

std::string JsonQuote(std::string_view text) { return JsonQuote(text, JsonQuoteOptions{}); }

std::string JsonQuote(std::string_view text, const JsonQuoteOptions& options) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, options);
  return out;
}

JsonWriter::JsonWriter(std::string indent) : indent_(std::move(indent)) {}

void JsonWriter::NewlineIndent() { AppendNewline(out_, indent_, stack_.size()); }

void JsonWriter::NextElement() {
  Frame& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (!indent_.empty()) NewlineIndent();
  ++top.count;
}

void JsonWriter::BeforeValue() {
  if (stack_.empty()) {
    assert(out_.empty() && "JsonWriter: a second top-level value");
    return;
  }
  if (stack_.back().object) {
    assert(after_key_ && "JsonWriter: a value where a key is needed");
    after_key_ = false;
    return;
  }
  NextElement();
}

JsonWriter& JsonWriter::Open(bool object) {
  BeforeValue();
  out_ += object ? '{' : '[';
  stack_.push_back({object, 0});
  return *this;
}

JsonWriter& JsonWriter::Close(bool object) {
  assert(!stack_.empty() && stack_.back().object == object && !after_key_);
  std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && !indent_.empty()) NewlineIndent();
  out_ += object ? '}' : ']';
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return Open(true); }
JsonWriter& JsonWriter::EndObject() { return Close(true); }
JsonWriter& JsonWriter::BeginArray() { return Open(false); }
JsonWriter& JsonWriter::EndArray() { return Close(false); }

void JsonWriter::Reserve(std::size_t bytes) { out_.reserve(bytes); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(!stack_.empty() && stack_.back().object && !after_key_ &&
         "JsonWriter: a key outside an object or twice in a row");
  NextElement();
  AppendQuoted(out_, key);
  if (indent_.empty()) {
    out_.push_back(':');
  } else {
    out_.append(": ", 2);
  }
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::Float(double x) {
  BeforeValue();
  if (!std::isfinite(x)) {
    if (!error_) error_ = Error::New(fmt::format("json: unsupported value: {}", NonFiniteText(x)));
    // A placeholder keeps the text well formed; Finish never returns it.
    out_ += "null";
    return *this;
  }
  if (!AppendFixedFloat(out_, x)) out_ += FormatFloatJson(x);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // An empty raw value is an absent one, as a nil json.RawMessage encodes.
  if (json.empty()) {
    out_ += "null";
    return *this;
  }
  if (auto valid = ValidateJson(json); !valid) {
    if (!error_) {
      error_ = Errorf("json: error calling MarshalJSON for type json.RawMessage: {}", valid.error());
    }
    out_ += "null";
    return *this;
  }
  std::string compact = Compact(json);
  if (indent_.empty()) {
    out_ += compact;
  } else {
    AppendIndented(out_, compact, indent_, stack_.size());
  }
  return *this;
}

JsonWriter& JsonWriter::Write(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: return Null();
    case Value::Kind::kBool: return Bool(value.AsBool());
    case Value::Kind::kInt: return Int(value.AsInt());
    case Value::Kind::kFloat: return Float(value.AsFloat());
    case Value::Kind::kString: return String(value.AsString());
    case Value::Kind::kList:
      BeginArray();
      for (const Value& item : value.AsList()) Write(item);
      return EndArray();
    case Value::Kind::kMap:
      BeginObject();
      // std::map orders keys bytewise, the order Go sorts map keys in.
      for (const auto& [key, item] : value.AsMap()) {
        Key(key);
        Write(item);
      }
      return EndObject();
  }
  return *this;
}

Expected<std::string> JsonWriter::Finish() {
  if (error_) return Fail(error_);
  assert(stack_.empty() && !after_key_ && "JsonWriter: Finish with open containers");
  return std::move(out_);
}

}  // namespace rarada::base
