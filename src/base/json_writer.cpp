#include "base/json_writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json_reader.h"
#include "base/text.h"

namespace rarada::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest decimal digits that read back as `abs` (no sign), with the
// position of the decimal point: value = 0.digits × 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal Shortest(double abs) {
  Decimal d;
  if (abs == 0) return d;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
  assert(ec == std::errc());
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  d.point = exponent + 1;
  return d;
}

// strconv's %f layout of shortest digits: the integer part padded with
// zeros, then exactly the fraction digits there are.
void AppendFixed(std::string& out, const Decimal& d) {
  int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    int m = std::min(nd, d.point);
    out.append(d.digits, 0, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(d.point - m), '0');
  } else {
    out += '0';
  }
  int fraction = std::max(nd - d.point, 0);
  if (fraction == 0) return;
  out += '.';
  for (int i = 0; i < fraction; ++i) {
    int j = d.point + i;
    out += (j < 0 || j >= nd) ? '0' : d.digits[static_cast<std::size_t>(j)];
  }
}

// strconv's %e layout: one digit, the rest as fraction, and an exponent of
// at least two digits ("1e+21", "1e-07").
void AppendExponent(std::string& out, const Decimal& d) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exponent = d.digits.empty() ? 0 : d.point - 1;
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  exponent = std::abs(exponent);
  if (exponent < 10) out += '0';
  out += std::to_string(exponent);
}

std::string_view NonFiniteText(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // Markup characters are escaped so the text is safe inside HTML.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        out += static_cast<char>(b);
      } else if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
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
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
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
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0x0f];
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

}  // namespace

std::string FormatFloatPlain(double x) {
  if (!std::isfinite(x)) return std::string(NonFiniteText(x));
  std::string out;
  if (std::signbit(x)) out += '-';
  AppendFixed(out, Shortest(std::fabs(x)));
  return out;
}

std::string FormatFloatJson(double x) {
  if (!std::isfinite(x)) return std::string(NonFiniteText(x));
  double abs = std::fabs(x);
  std::string out;
  if (std::signbit(x)) out += '-';
  Decimal d = Shortest(abs);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    AppendExponent(out, d);
    // "1e-07" reads better as "1e-7"; positive exponents keep two digits.
    std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  } else {
    AppendFixed(out, d);
  }
  return out;
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

JsonWriter::JsonWriter(std::string indent) : indent_(std::move(indent)) {}

void JsonWriter::NewlineIndent() { AppendNewline(out_, indent_, stack_.size()); }

void JsonWriter::BeforeValue() {
  if (stack_.empty()) {
    assert(out_.empty() && "JsonWriter: a second top-level value");
    return;
  }
  Frame& top = stack_.back();
  if (top.object) {
    assert(after_key_ && "JsonWriter: a value where a key is needed");
    after_key_ = false;
    return;
  }
  if (top.count > 0) out_ += ',';
  if (!indent_.empty()) NewlineIndent();
  ++top.count;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && !indent_.empty()) NewlineIndent();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  assert(!stack_.empty() && !stack_.back().object);
  std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && !indent_.empty()) NewlineIndent();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(!stack_.empty() && stack_.back().object && !after_key_ &&
         "JsonWriter: a key outside an object or twice in a row");
  Frame& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (!indent_.empty()) NewlineIndent();
  ++top.count;
  AppendQuoted(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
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
  out_ += FormatFloatJson(x);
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
