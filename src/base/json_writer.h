// Streaming JSON writer with Go's encoding rules, so encoded events are
// byte for byte what the zarn and the spool expect: fields in the order the
// caller writes them, map keys sorted, shortest float text (exponent form
// below 1e-6 and from 1e21), < > & U+2028 U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, non-finite numbers refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/small_vector.h"
#include "base/value.h"

namespace rarada::base {

class JsonWriter {
 public:
  // indent empty: compact. Otherwise every nested element goes on its own
  // line prefixed by the indent repeated per depth (json.MarshalIndent).
  explicit JsonWriter(std::string indent = "");

  // Room for `bytes` of output, for a caller that writes many texts of a
  // size it knows roughly.
  void Reserve(std::size_t bytes);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view text);
  JsonWriter& Int(std::int64_t n);
  JsonWriter& Uint(std::uint64_t n);
  // A NaN or infinity poisons the writer: Finish then fails with
  // "json: unsupported value: NaN" (or +Inf, -Inf).
  JsonWriter& Float(double x);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // Embeds already encoded JSON, compacted (and laid out at its depth when
  // indenting); invalid JSON poisons the writer. Empty text writes null, as
  // an absent raw message encodes.
  JsonWriter& Raw(std::string_view json);
  // Any Value: maps with sorted keys, Int as integer, Float as float.
  JsonWriter& Write(const Value& value);

  // The text, or the first error met while writing. Called once, with every
  // container closed.
  Expected<std::string> Finish();

 private:
  // The comma and line break before every element of the open container
  // but its first.
  void NextElement();
  void BeforeValue();
  void NewlineIndent();
  JsonWriter& Open(bool object);
  JsonWriter& Close(bool object);

  std::string indent_;
  std::string out_;
  // One entry per open container: element count so far; true when object.
  struct Frame {
    bool object;
    std::size_t count;
  };
  // The usual nesting is held in place, so that a writer made per event
  // (every reported check encodes one) allocates nothing for it.
  SmallVector<Frame, 4> stack_;
  bool after_key_ = false;
  Error error_;
};

// Go's strconv.FormatFloat(x, 'f', -1, 64) / the shortest text that reads
// back exactly, never with an exponent ("9223372036854.775", "1e21" gives
// "1000000000000000000000").
std::string FormatFloatPlain(double x);
// Go's encoding/json text of a finite float64. (Both give "NaN", "+Inf" and
// "-Inf" for non-finite values, as strconv does; the writer refuses them.)
std::string FormatFloatJson(double x);
// The JSON string literal of `text`, quotes included, escaped as above.
std::string JsonQuote(std::string_view text);
// The same with markup characters left as they are (escape_html false),
// backspace and form feed written as \b and \f (short_escapes), or the line
// and paragraph separators left as they are (escape_line_separators false,
// as JavaScript's JSON.stringify), as other JSON encoders write a text.
struct JsonQuoteOptions {
  bool escape_html = true;
  bool short_escapes = false;
  bool escape_line_separators = true;
};
std::string JsonQuote(std::string_view text, const JsonQuoteOptions& options);

}  // namespace rarada::base
