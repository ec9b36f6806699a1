#include "report/ack.h"

#include <optional>

#include "base/json_reader.h"
#include "base/value.h"

namespace rarada::report {
namespace {

// A member's value as the plain reader takes it.
struct Scalar {
  enum class Kind { kNull, kBool, kString } kind = Kind::kNull;
  bool b = false;
  std::string_view text;
};

// The answer as the zarn writes it, read in one pass without building a
// tree: a flat object whose keys and values are strings without escapes,
// booleans or null. Anything else (a number, a nested value, an escape, a
// byte outside printable ASCII in a string, malformed text) gives nothing,
// and the general reader decides, so the two never read a body differently.
class PlainAck {
 public:
  explicit PlainAck(std::string_view in) : in_(in) {}

  std::optional<Ack> Read() {
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    if (!Take('}')) {
      for (;;) {
        auto key = String();
        if (!key) return std::nullopt;
        SkipSpace();
        if (!Take(':')) return std::nullopt;
        SkipSpace();
        auto value = Value();
        if (!value) return std::nullopt;
        if (*key == "template_id") template_id_ = *value;
        if (*key == "alerted") alerted_ = *value;
        SkipSpace();
        if (Take('}')) break;
        if (!Take(',')) return std::nullopt;
        SkipSpace();
      }
    }
    SkipSpace();
    if (pos_ != in_.size()) return std::nullopt;
    Ack ack;
    if (template_id_.kind != Scalar::Kind::kNull) {
      if (template_id_.kind != Scalar::Kind::kString) return Ack{};
      ack.template_id = std::string(template_id_.text);
    }
    if (alerted_.kind != Scalar::Kind::kNull) {
      if (alerted_.kind != Scalar::Kind::kBool) return Ack{};
      ack.alerted = alerted_.b;
    }
    return ack;
  }

 private:
  void SkipSpace() {
    while (pos_ < in_.size() && base::IsJsonSpace(in_[pos_])) ++pos_;
  }
  bool Take(char c) {
    if (pos_ >= in_.size() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool TakeWord(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  std::optional<std::string_view> String() {
    if (!Take('"')) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') return in_.substr(start, pos_++ - start);
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
      ++pos_;
    }
    return std::nullopt;
  }
  std::optional<Scalar> Value() {
    if (pos_ >= in_.size()) return std::nullopt;
    switch (in_[pos_]) {
      case '"': {
        auto text = String();
        if (!text) return std::nullopt;
        return Scalar{.kind = Scalar::Kind::kString, .text = *text};
      }
      case 't': if (TakeWord("true")) return Scalar{.kind = Scalar::Kind::kBool, .b = true, .text = {}}; break;
      case 'f': if (TakeWord("false")) return Scalar{.kind = Scalar::Kind::kBool, .b = false, .text = {}}; break;
      case 'n': if (TakeWord("null")) return Scalar{}; break;
      default: break;
    }
    return std::nullopt;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  Scalar template_id_;
  Scalar alerted_;
};

Ack DecodeAnyAck(std::string_view body) {
  auto value = base::ParseJsonValue(body);
  if (!value || !value->IsMap()) return {};
  Ack ack;
  const base::ValueMap& object = value->AsMap();
  if (auto it = object.find("template_id"); it != object.end() && !it->second.IsNull()) {
    if (!it->second.IsString()) return {};
    ack.template_id = it->second.AsString();
  }
  if (auto it = object.find("alerted"); it != object.end() && !it->second.IsNull()) {
    if (!it->second.IsBool()) return {};
    ack.alerted = it->second.AsBool();
  }
  return ack;
}

}  // namespace

Ack DecodeAck(std::string_view body) {
  if (auto plain = PlainAck(body).Read()) return *plain;
  return DecodeAnyAck(body);
}

}  // namespace rarada::report
