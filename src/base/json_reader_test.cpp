#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rarada::base {
namespace {

TEST(JsonReaderTest, ParsesEveryKind) {
  struct Case {
    std::string_view text;
    Value want;
  };
  const std::vector<Case> cases = {
      {"null", Value()},
      {"true", Value(true)},
      {" false\n", Value(false)},
      // Every number is a float, integral or not, signed or huge.
      {"3", Value(3.0)},
      {"-7", Value(-7.0)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"0.1", Value(0.1)},
      {"1e-7", Value(1e-7)},
      {"5e-324", Value(5e-324)},
      {R"("a\u00e9\n\"\ud83d\ude00")", Value("a\xc3\xa9\n\"\xf0\x9f\x98\x80")},
      {"[]", Value(ValueList{})},
      {"{}", Value(ValueMap{})},
      {R"([1, "x", [null], {"k": false}])",
       Value(ValueList{1.0, "x", ValueList{Value()}, ValueMap{{"k", false}}})},
      {R"({"b": {"c": [2.5]}, "a": 1})",
       Value(ValueMap{{"a", 1.0}, {"b", ValueMap{{"c", ValueList{2.5}}}}})},
      // A repeated key keeps its last value, a container replaced too.
      {R"({"a": [1], "b": 2, "a": {"x": 3}})",
       Value(ValueMap{{"a", ValueMap{{"x", 3.0}}}, {"b", 2.0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJsonValue(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->kind(), c.want.kind());
  }
}

TEST(JsonReaderTest, ExactReadingKeepsIntegersThatFitAndFloatsTheRest) {
  struct Case {
    std::string_view text;
    Value want;
  };
  const std::vector<Case> cases = {
      {"3", Value(std::int64_t{3})},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"9223372036854775807", Value(INT64_MAX)},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"1.0", Value(1.0)},
      {"1e3", Value(1000.0)},
      {R"({"a": [4294967295]})", Value(ValueMap{{"a", ValueList{Value(std::int64_t{4294967295})}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJsonValueExact(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(ParseJsonValueExact("{").has_value());
}

TEST(JsonReaderTest, RefusesInvalidJsonWithAShortReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal at line 1, column 1"},
      {"tru", "invalid JSON: syntax error while parsing value - invalid literal at line 1, "
              "column 4"},
      {"{\"a\":1} x", "invalid JSON: syntax error while parsing value - invalid literal; "
                      "expected end of input at line 1, column 9"},
      {"[1,]", "invalid JSON: syntax error while parsing value - unexpected ']'; expected '[', "
               "'{', or a literal at line 1, column 4"},
      {"1e400", "invalid JSON: number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJsonValue(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
    auto valid = ValidateJson(c.text);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().Text(), c.error);
  }
}

TEST(JsonReaderTest, RefusesMalformedStringsWithoutEchoingThem) {
  const std::vector<std::string_view> cases = {
      "\"secret-token-value",       // unterminated
      "\"secret\ttoken\"",          // raw control character
      "\"secret\xff\"",             // invalid UTF-8
      R"("secret\ud80")",           // short \u escape
      R"("secret\x")",              // unknown escape
      "{\"secret\" 1}",             // missing colon
      "[1 2]",                      // missing comma
      "'secret'",                   // single quotes
      "// secret\n1",               // comments are not JSON
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    auto got = ParseJsonValue(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with("invalid JSON: ")) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos) << got.error().Text();
    EXPECT_FALSE(ValidateJson(text).has_value());
  }
}

// A \u escape of a surrogate without its other half is grammatical JSON
// but no character: every reader takes it as U+FFFD, and a pair as the
// character it encodes.
TEST(JsonReaderTest, LoneSurrogatesReadAsReplacementCharacters) {
  struct Sink final : JsonEventSink {
    std::string seen;
    void Null() override {}
    void Bool(bool) override {}
    void Number(std::string_view) override {}
    void String(std::string text) override { seen += text + "|"; }
    void StartObject() override {}
    void Key(std::string key) override { seen += key + "="; }
    void EndObject() override {}
    void StartArray() override {}
    void EndArray() override {}
  };
  const std::string fffd = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud83d")", fffd},
      {R"("a\uD83Dz")", "a" + fffd + "z"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ude00")", fffd},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\\ud83d")", R"(\ud83d)"},
      {R"("\"\ud800")", "\"" + fffd},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    auto value = ParseJsonValue(json);
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(value->AsString(), text);
    auto exact = ParseJsonValueExact(json);
    ASSERT_TRUE(exact.has_value()) << exact.error().Text();
    EXPECT_EQ(exact->AsString(), text);
    EXPECT_TRUE(ValidateJson(json).has_value());
    Sink sink;
    ASSERT_TRUE(ParseJsonEvents("[" + json + ",1e400]", sink).has_value());
    EXPECT_EQ(sink.seen, text + "|");
  }
  auto keyed = ParseJsonValue(R"({"\udc00":"v"})");
  ASSERT_TRUE(keyed.has_value()) << keyed.error().Text();
  EXPECT_TRUE(keyed->AsMap().contains(fffd));
}

TEST(JsonReaderTest, DepthIsBoundedForValuesButNotForValidation) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto deepest = ParseJsonValue(nested(1000));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Text();
  auto too_deep = ParseJsonValue(nested(1001));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Text(), "invalid JSON: exceeded max depth");
  EXPECT_TRUE(ValidateJson(nested(100000)).has_value());
}

// Only JSON's four white-space bytes are trimmed: a form feed or a vertical
// tab is data to a JSON reader.
TEST(JsonReaderTest, TrimsOnlyJsonSpace) {
  EXPECT_EQ(TrimJsonSpace(" \t\r\n{\"a\": 1}\n "), "{\"a\": 1}");
  EXPECT_EQ(TrimJsonSpace(" \n\t "), "");
  EXPECT_EQ(TrimJsonSpace("\f1\v"), "\f1\v");
  EXPECT_FALSE(IsJsonSpace('\f'));
}

TEST(JsonReaderTest, ValueEndMatchesBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {R"(  [1, "]", {"a": [2]}] tail)", 0, 22},
      {R"("a\"b" x)", 0, 6},
      {"123 x", 0, 3},
      {"true,1", 0, 4},
      {R"({"k": 12})", 5, 8},
      {"]", 0, 1},  // a stray delimiter is one byte of value
      {"", 0, 0},
      {"  ", 0, 2},
      {"[1", 0, 2},  // unclosed: to the end
      {R"("abc)", 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonValueEnd(c.text, c.pos), c.end);
  }
}

// A parsed value and its text name the same kind, so a message reads alike
// whichever of the two its reader has at hand.
TEST(JsonReaderTest, KindOfAValueAndOfItsText) {
  for (std::string_view text : {"null", "true", "false", "0", "-1.5e3", R"("s")", "[]", "{}"}) {
    SCOPED_TRACE(text);
    auto value = ParseJsonValue(text);
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(JsonKindOf(*value), JsonKindOfText(text));
  }
  EXPECT_EQ(JsonKindOf(Value(std::int64_t{3})), "number");
  EXPECT_EQ(JsonKindOfText("[1]"), "array");
  EXPECT_EQ(JsonKindOfText(R"({"a":1})"), "object");
  EXPECT_EQ(JsonKindOfText(""), "nothing");
}

// Numbers reach the sink as they are written, also where digits stand in
// keys and strings before them.
TEST(JsonReaderTest, EventsKeepEveryNumbersText) {
  struct Sink final : JsonEventSink {
    std::string seen;
    void Null() override { seen += "null "; }
    void Bool(bool b) override { seen += b ? "true " : "false "; }
    void Number(std::string_view literal) override { seen += "#" + std::string(literal) + " "; }
    void String(std::string text) override { seen += "'" + text + "' "; }
    void StartObject() override { seen += "{ "; }
    void Key(std::string key) override { seen += key + ": "; }
    void EndObject() override { seen += "} "; }
    void StartArray() override { seen += "[ "; }
    void EndArray() override { seen += "] "; }
  };
  Sink sink;
  ASSERT_TRUE(ParseJsonEvents(R"( {"k1":[1.0,-0,"2\"3",1e3,18446744073709551616],"9":null,"t":true} )", sink));
  EXPECT_EQ(sink.seen, R"({ k1: [ #1.0 #-0 '2"3' #1e3 #18446744073709551616 ] 9: null t: true } )");

  // Numbers no double holds are still numbers, written as they came.
  Sink huge;
  ASSERT_TRUE(ParseJsonEvents(R"({"a":1e400,"b":-1E+400,"c":1e-400,"d":1234567890123456789012345678901234567890})",
                              huge));
  EXPECT_EQ(huge.seen, "{ a: #1e400 b: #-1E+400 c: #1e-400 d: #1234567890123456789012345678901234567890 } ");

  Sink bad;
  for (const char* malformed : {"[01]", "[1.]", "[-]", "[1e]", "[.5]", "[1e400", "[+1]", "[1x]"}) {
    SCOPED_TRACE(malformed);
    EXPECT_FALSE(ParseJsonEvents(malformed, bad).has_value());
  }
  auto failed = ParseJsonEvents("[1,", bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("invalid JSON: ", 0), 0u) << failed.error().Text();
  EXPECT_FALSE(ParseJsonEvents("1 2", bad).has_value());
}

// A record this system wrote is read strictly: a key named twice, at any
// depth, is refused rather than kept once.
TEST(JsonReaderTest, UniqueKeysRefusesARepeatedKey) {
  const JsonLimits unique{.unique_keys = true};
  for (const char* repeated : {R"({"a":1,"a":2})", R"({"o":{"b":[1],"b":{}}})", R"([{"c":null,"c":null}])"}) {
    SCOPED_TRACE(repeated);
    auto got = ParseJsonValueExact(repeated, unique);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "invalid JSON: repeated key");
    EXPECT_TRUE(ParseJsonValueExact(repeated).has_value()) << "the default keeps the last value";
  }
  auto distinct = ParseJsonValueExact(R"({"a":1,"o":{"a":2},"l":[{"a":3}]})", unique);
  ASSERT_TRUE(distinct.has_value()) << distinct.error().Text();
  EXPECT_EQ(distinct->AsMap().at("a").AsInt(), 1);
}

// A sink that refuses stops the parse at that event with its own error,
// and one that names malformed text its own way is asked for the words.
TEST(JsonReaderTest, ASinkRefusesAndNamesMalformedText) {
  struct Refusing final : JsonEventSink {
    int numbers = 0;
    Error refused;
    void Null() override {}
    void Bool(bool) override {}
    void Number(std::string_view) override {
      if (++numbers == 2) refused = Error::New("too many numbers");
    }
    void String(std::string) override {}
    void StartObject() override {}
    void Key(std::string) override {}
    void EndObject() override {}
    void StartArray() override {}
    void EndArray() override {}
    Error Refusal() const override { return refused; }
    Error Malformed(std::size_t offset, const std::string&) const override {
      return Error::New("broken at " + std::to_string(offset));
    }
  };
  Refusing sink;
  auto refused = ParseJsonEvents("[1,2,3,4]", sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "too many numbers");
  EXPECT_EQ(sink.numbers, 2);

  Refusing other;
  auto malformed = ParseJsonEvents("[1,]", other);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Text(), "broken at 4");

  // The depth bound holds for a sink that refuses nothing.
  Refusing deep;
  auto too_deep = ParseJsonEvents(std::string(kMaxJsonDepth + 1, '['), deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Text(), "invalid JSON: exceeded max depth");
  EXPECT_TRUE(ParseJsonEvents(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), deep));
}

}  // namespace
}  // namespace rarada::base
