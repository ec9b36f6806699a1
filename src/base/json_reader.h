// JSON text into a Value, the way loosely typed server JSON is read:
// objects become ValueMap (a repeated key keeps its last value), arrays
// ValueList, and every number a Float.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace rarada::base {

// Nesting deeper than this (arrays and objects counted) is refused.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// What one parse may build, so that the Value tree of any input within a
// byte cap stays within a known size: every value counts once, scalars,
// arrays and objects alike.
struct JsonLimits {
  std::size_t max_depth = kMaxJsonDepth;
  std::size_t max_values = static_cast<std::size_t>(-1);
  // A record this system wrote names each key once: refuse a repeated key
  // ("invalid JSON: repeated key") instead of keeping its last value.
  bool unique_keys = false;
};

// One JSON value, white space around it allowed. Invalid JSON, trailing
// data and nesting deeper than 1000 levels fail with "invalid JSON: ...".
// Every reader here takes a \u escape of a lone surrogate (grammatical
// JSON, but no character) as U+FFFD.
Expected<Value> ParseJsonValue(std::string_view text);
// The same within `limits`: past them "invalid JSON: exceeded max depth"
// or "invalid JSON: more than <n> values", before more is built.
Expected<Value> ParseJsonValue(std::string_view text, const JsonLimits& limits);

// The same, except that a number written without fraction or exponent that
// fits in 64 signed bits becomes an Int, so that files this system writes
// itself (state records) read back exactly.
Expected<Value> ParseJsonValueExact(std::string_view text);
Expected<Value> ParseJsonValueExact(std::string_view text, const JsonLimits& limits);

// What a literal-keeping parse hands on, in document order.
class JsonEventSink {
 public:
  virtual ~JsonEventSink() = default;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  // The number exactly as it is written ("1.0", "-0", "1e3").
  virtual void Number(std::string_view literal) = 0;
  virtual void String(std::string text) = 0;
  virtual void StartObject() = 0;
  virtual void Key(std::string key) = 0;
  virtual void EndObject() = 0;
  virtual void StartArray() = 0;
  virtual void EndArray() = 0;
  // Asked after every event: an error stops the parse, which then fails
  // with it as it stands, so a sink can refuse what it cannot hold.
  virtual Error Refusal() const { return {}; }
  // The error of malformed text: `offset` is one past the byte where the
  // parser stopped, `reason` the text the other readers give ("syntax error
  // while parsing value - invalid literal at line 1, column 3"). By default
  // "invalid JSON: <reason>".
  virtual Error Malformed(std::size_t offset, const std::string& reason) const;
};

// One JSON value, white space around it allowed, as events, so that a
// reader that must not change a number's text can keep it; a number of any
// size or precision is valid here. Fails as ParseJsonValue does otherwise;
// events already handed on stand.
Expected<void> ParseJsonEvents(std::string_view text, JsonEventSink& sink);

// Nothing when `text` is one well-formed JSON value (any depth), else an
// "invalid JSON: ..." error as ParseJsonValue gives.
Expected<void> ValidateJson(std::string_view text);

// JSON's white space: space, tab, line feed, carriage return.
bool IsJsonSpace(char c);
// `text` without the JSON white space around it.
std::string_view TrimJsonSpace(std::string_view text);

// The offset just past the JSON value at `pos` (white space before it
// skipped), found by matching brackets outside strings without judging the
// value, so that a parser can then read exactly that value and give a
// malformed one its own message. An unclosed string or container runs to
// the end; a stray delimiter counts as a one-byte value.
std::size_t JsonValueEnd(std::string_view text, std::size_t pos = 0);

// The kind of a value as decoding messages name it: "null", "bool",
// "number", "string", "array" or "object".
std::string_view JsonKindOf(const Value& value);

// The same kind for the JSON text a value starts with, told by its first
// character alone; "nothing" for an empty text.
std::string_view JsonKindOfText(std::string_view text);

}  // namespace rarada::base
