// Reading an event back from its JSON form. A small reader of our own
// rather than a general JSON library, because the browser run record must
// come back as the exact bytes that were stored, so that a spooled event is
// re-sent as it was written.
#include <charconv>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/strconv.h"
#include "base/text.h"
#include "report/event.h"

namespace rarada::report {
namespace {

// Deep enough for any event the agent writes; keeps the recursion well
// inside a thread's stack.
constexpr int kMaxDepth = 1000;

using Status = base::Expected<void>;

std::string CharText(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  base::Expected<Event> ReadEvent() {
    Event event;
    SkipSpace();
    if (AtEnd()) return base::Fail(EndError());
    if (Peek() == 'n') {
      // A JSON null decodes to an empty event.
      if (auto ok = ReadLiteral("null"); !ok) return base::Fail(ok.error());
    } else if (Peek() != '{') {
      return base::Fail(fmt::format("cannot decode event from JSON {}", KindAt()));
    } else if (auto ok = ReadObjectMembers([&](std::string key) { return ReadField(key, event); }); !ok) {
      return base::Fail(ok.error());
    }
    SkipSpace();
    if (!AtEnd()) return base::Fail(Unexpected("after top-level value"));
    return event;
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && base::IsJsonSpace(Peek())) ++pos_;
  }

  base::Error EndError() const { return base::Error::New("unexpected end of JSON input"); }
  base::Error Unexpected(std::string_view context) const {
    if (AtEnd()) return EndError();
    return base::Error::New(fmt::format("invalid character {} {}", CharText(Peek()), context));
  }

  // The kind of the value that starts at the current position.
  std::string_view KindAt() const { return base::JsonKindOfText(in_.substr(pos_)); }

  base::Error KindError(std::string_view field, std::string_view want) const {
    return base::Error::New(
        fmt::format("event field {}: want {}, got {}", base::Quote(field), want, KindAt()));
  }

  // The members of the object at the current position, each key handed to
  // `member` with the position at the start of its value.
  template <class Member>
  Status ReadObjectMembers(Member&& member) {
    ++pos_;  // '{'
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return base::Fail(Unexpected("looking for beginning of object key string"));
      std::string key;
      if (auto ok = ReadString(&key); !ok) return ok;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return base::Fail(Unexpected("after object key"));
      ++pos_;
      SkipSpace();
      if (AtEnd()) return base::Fail(EndError());
      if (auto ok = member(std::move(key)); !ok) return ok;
      SkipSpace();
      if (AtEnd()) return base::Fail(EndError());
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      return base::Fail(Unexpected("after object key:value pair"));
    }
  }

  // The elements of the array at the current position, `element` called
  // with the position at the start of each.
  template <class Element>
  Status ReadArrayElements(Element&& element) {
    ++pos_;  // '['
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return base::Fail(EndError());
      if (auto ok = element(); !ok) return ok;
      SkipSpace();
      if (AtEnd()) return base::Fail(EndError());
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return {};
      }
      return base::Fail(Unexpected("after array element"));
    }
  }

  Status ReadField(std::string_view key, Event& event) {
    if (key == "message") return ReadText(key, &event.message);
    if (key == "level") return ReadLevel(&event.level);
    if (key == "keys") return ReadKeys(&event.keys);
    if (key == "tags") return ReadTags(&event.tags);
    if (key == "assignment_id") return ReadText(key, &event.assignment_id);
    if (key == "browser") {
      std::size_t start = pos_;
      if (auto ok = ReadValue(1, nullptr); !ok) return ok;
      event.browser = std::string(in_.substr(start, pos_ - start));
      return {};
    }
    if (key == "trigger") return ReadText(key, &event.trigger);
    return ReadValue(1, nullptr);
  }

  // A null leaves a text or number field as it was.
  Status ReadText(std::string_view field, std::string* out) {
    if (Peek() == 'n') return ReadLiteral("null");
    if (Peek() != '"') return base::Fail(KindError(field, "string"));
    out->clear();
    return ReadString(out);
  }

  Status ReadLevel(std::int64_t* out) {
    if (Peek() == 'n') return ReadLiteral("null");
    if (Peek() != '-' && !IsDigit(Peek())) return base::Fail(KindError("level", "integer"));
    std::string_view literal;
    if (auto ok = ReadNumber(&literal); !ok) return ok;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      return base::Fail(fmt::format("event field \"level\": want integer, got number {}", literal));
    }
    *out = n;
    return {};
  }

  // A null empties a map or list field; a second "keys" object adds to the
  // first.
  Status ReadKeys(base::ValueMap* out) {
    if (Peek() == 'n') {
      out->clear();
      return ReadLiteral("null");
    }
    if (Peek() != '{') return base::Fail(KindError("keys", "object"));
    base::Value value;
    if (auto ok = ReadValue(1, &value); !ok) return ok;
    for (auto& [key, v] : value.AsMap()) out->insert_or_assign(key, std::move(v));
    return {};
  }

  Status ReadTags(std::vector<std::string>* out) {
    if (Peek() == 'n') {
      out->clear();
      return ReadLiteral("null");
    }
    if (Peek() != '[') return base::Fail(KindError("tags", "array"));
    std::vector<std::string> tags;
    auto read = ReadArrayElements([&]() -> Status {
      std::string tag;
      if (Peek() == 'n') {
        if (auto ok = ReadLiteral("null"); !ok) return ok;
      } else if (Peek() == '"') {
        if (auto ok = ReadString(&tag); !ok) return ok;
      } else {
        return base::Fail(KindError("tags", "array of strings"));
      }
      tags.push_back(std::move(tag));
      return {};
    });
    if (!read) return read;
    *out = std::move(tags);
    return {};
  }

  // One value of any kind at nesting `depth`; with `out` null it is only
  // checked.
  Status ReadValue(int depth, base::Value* out) {
    SkipSpace();
    if (AtEnd()) return base::Fail(EndError());
    char c = Peek();
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return base::Fail("exceeded max depth");
      return c == '{' ? ReadObject(depth + 1, out) : ReadArray(depth + 1, out);
    }
    if (c == '"') {
      std::string text;
      if (auto ok = ReadString(&text); !ok) return ok;
      if (out) *out = base::Value(std::move(text));
      return {};
    }
    if (c == 't' || c == 'f') {
      bool b = c == 't';
      if (auto ok = ReadLiteral(b ? "true" : "false"); !ok) return ok;
      if (out) *out = base::Value(b);
      return {};
    }
    if (c == 'n') {
      if (auto ok = ReadLiteral("null"); !ok) return ok;
      if (out) *out = base::Value();
      return {};
    }
    if (c == '-' || IsDigit(c)) {
      std::string_view literal;
      if (auto ok = ReadNumber(&literal); !ok) return ok;
      if (out) {
        auto x = base::ParseFloat64(literal);
        if (!x) return base::Fail(fmt::format("cannot decode number {} into a float", literal));
        *out = base::Value(*x);
      }
      return {};
    }
    return base::Fail(Unexpected("looking for beginning of value"));
  }

  Status ReadObject(int depth, base::Value* out) {
    base::ValueMap map;
    auto read = ReadObjectMembers([&](std::string key) -> Status {
      base::Value value;
      if (auto ok = ReadValue(depth, out ? &value : nullptr); !ok) return ok;
      if (out) map.insert_or_assign(std::move(key), std::move(value));
      return {};
    });
    if (!read) return read;
    if (out) *out = base::Value(std::move(map));
    return {};
  }

  Status ReadArray(int depth, base::Value* out) {
    base::ValueList list;
    auto read = ReadArrayElements([&]() -> Status {
      base::Value value;
      if (auto ok = ReadValue(depth, out ? &value : nullptr); !ok) return ok;
      if (out) list.push_back(std::move(value));
      return {};
    });
    if (!read) return read;
    if (out) *out = base::Value(std::move(list));
    return {};
  }

  // Four hex digits at `at`, or -1.
  int Hex4(std::size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int r = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      int d = base::HexDigitValue(in_[i]);
      if (d < 0) return -1;
      r = r * 16 + d;
    }
    return r;
  }

  // A string literal; invalid UTF-8 and lone surrogates read as U+FFFD.
  Status ReadString(std::string* out) {
    ++pos_;  // '"'
    for (;;) {
      if (AtEnd()) return base::Fail(EndError());
      auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return base::Fail(Unexpected("in string literal"));
      if (c < 0x80 && c != '\\') {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (c != '\\') {
        base::DecodedRune r = base::DecodeRune(in_.substr(pos_));
        base::AppendUtf8(*out, r.rune);
        pos_ += r.size;
        continue;
      }
      ++pos_;
      if (AtEnd()) return base::Fail(EndError());
      char e = Peek();
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          int r = Hex4(pos_ + 1);
          if (r < 0) return base::Fail(BadUnicodeEscape(pos_ + 1));
          pos_ += 4;
          char32_t rune = static_cast<char32_t>(r);
          if (r >= 0xD800 && r < 0xE000) {
            rune = 0xFFFD;
            // A high surrogate joins a low one that follows as \uXXXX.
            if (r < 0xDC00 && pos_ + 2 < in_.size() && in_[pos_ + 1] == '\\' && in_[pos_ + 2] == 'u') {
              int low = Hex4(pos_ + 3);
              if (low >= 0xDC00 && low < 0xE000) {
                rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                       (static_cast<char32_t>(low) - 0xDC00);
                pos_ += 6;
              }
            }
          }
          base::AppendUtf8(*out, rune);
          break;
        }
        default:
          return base::Fail(Unexpected("in string escape code"));
      }
      ++pos_;
    }
  }

  base::Error BadUnicodeEscape(std::size_t at) const {
    for (std::size_t i = at; i < at + 4; ++i) {
      if (i >= in_.size()) return EndError();
      if (base::HexDigitValue(in_[i]) < 0) {
        return base::Error::New(
            fmt::format("invalid character {} in \\u hexadecimal character escape", CharText(in_[i])));
      }
    }
    return EndError();
  }

  Status ReadNumber(std::string_view* literal) {
    std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return base::Fail(EndError());
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    } else {
      return base::Fail(Unexpected("in numeric literal"));
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return base::Fail(Unexpected("after decimal point in numeric literal"));
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return base::Fail(Unexpected("in exponent of numeric literal"));
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    *literal = in_.substr(start, pos_ - start);
    return {};
  }

  Status ReadLiteral(std::string_view word) {
    for (char want : word) {
      if (AtEnd()) return base::Fail(EndError());
      if (Peek() != want) return base::Fail(Unexpected(fmt::format("in literal {}", word)));
      ++pos_;
    }
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Expected<Event> Decode(std::string_view json) { return Reader(json).ReadEvent(); }

}  // namespace rarada::report
