#include "base/json_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"

namespace rarada::base {
namespace {

std::string Encode(const Value& value, std::string indent = "") {
  JsonWriter w(std::move(indent));
  w.Write(value);
  auto out = w.Finish();
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out.value_or("");
}

TEST(JsonWriterTest, EscapesStringsAsGo) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"plain 'text' ~\x7f", R"("plain 'text' ~)" "\x7f" R"(")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&amp;", R"("\u003ca href='x'\u003e\u0026amp;")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Each byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonQuote(c.text), c.want);
    // Keys are escaped the same way.
    JsonWriter w;
    w.BeginObject().Key(c.text).Int(1).EndObject();
    EXPECT_EQ(w.Finish().value(), "{" + std::string(c.want) + ":1}");
  }
}

// The other encoders' ways of writing a text, which secrets are looked for
// under.
TEST(JsonWriterTest, QuoteOptions) {
  struct Case {
    JsonQuoteOptions options;
    std::string_view want;
  };
  const std::string text = "<&>\b\f\xe2\x80\xa8\"";
  const std::vector<Case> cases = {
      {{}, R"("\u003c\u0026\u003e\u0008\u000c\u2028\"")"},
      {{.escape_html = false}, R"("<&>\u0008\u000c\u2028\"")"},
      {{.short_escapes = true}, R"("\u003c\u0026\u003e\b\f\u2028\"")"},
      {{.escape_html = false, .short_escapes = true, .escape_line_separators = false},
       "\"<&>\\b\\f\xe2\x80\xa8\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonQuote(text, c.options), c.want);
  }
}

// Every ASCII byte, alone and between plain runs (where a run that is
// copied whole must end exactly before it), is written as its class asks
// under every option, and reads back as the byte it was.
TEST(JsonWriterTest, EveryAsciiByteClassAtARunsEdge) {
  struct Class {
    std::string_view name;
    std::function<bool(unsigned char)> has;
    // The escape of the byte under the options, or empty: the byte itself.
    std::function<std::string(unsigned char, const JsonQuoteOptions&)> escape;
  };
  auto hex = [](unsigned char b) { return fmt::format("\\u{:04x}", b); };
  const std::vector<Class> classes = {
      {"quote and backslash", [](unsigned char b) { return b == '"' || b == '\\'; },
       [](unsigned char b, const JsonQuoteOptions&) { return std::string("\\") + static_cast<char>(b); }},
      {"newline, return, tab", [](unsigned char b) { return b == '\n' || b == '\r' || b == '\t'; },
       [](unsigned char b, const JsonQuoteOptions&) { return std::string(b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t"); }},
      {"backspace and form feed", [](unsigned char b) { return b == '\b' || b == '\f'; },
       [&](unsigned char b, const JsonQuoteOptions& o) {
         return o.short_escapes ? std::string(b == '\b' ? "\\b" : "\\f") : hex(b);
       }},
      {"other control bytes",
       [](unsigned char b) { return b < 0x20 && b != '\n' && b != '\r' && b != '\t' && b != '\b' && b != '\f'; },
       [&](unsigned char b, const JsonQuoteOptions&) { return hex(b); }},
      {"markup", [](unsigned char b) { return b == '<' || b == '>' || b == '&'; },
       [&](unsigned char b, const JsonQuoteOptions& o) { return o.escape_html ? hex(b) : std::string(); }},
      {"plain", [](unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&'; },
       [](unsigned char, const JsonQuoteOptions&) { return std::string(); }},
  };
  const std::vector<JsonQuoteOptions> options = {
      {}, {.escape_html = false}, {.short_escapes = true},
      {.escape_html = false, .short_escapes = true, .escape_line_separators = false}};
  for (int b = 0; b < 0x80; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    int classes_of = 0;
    for (const Class& c : classes) {
      if (!c.has(byte)) continue;
      ++classes_of;
      for (const JsonQuoteOptions& o : options) {
        SCOPED_TRACE(fmt::format("{} 0x{:02x} html={} short={}", c.name, b, o.escape_html, o.short_escapes));
        std::string escape = c.escape(byte, o);
        if (escape.empty()) escape = std::string(1, static_cast<char>(byte));
        const std::string one(1, static_cast<char>(byte));
        struct Around {
          std::string before;
          int times;
          std::string after;
        };
        for (const Around& a : std::vector<Around>{{"", 1, ""}, {"ab", 1, ""}, {"", 1, "cd"}, {"ab", 1, "cd"}, {"ab", 2, "cd"}}) {
          std::string text = a.before;
          std::string want = "\"" + a.before;
          for (int k = 0; k < a.times; ++k) {
            text += one;
            want += escape;
          }
          text += a.after;
          want += a.after + "\"";
          EXPECT_EQ(JsonQuote(text, o), want) << "in " << base::Quote(text);
          auto back = ParseJsonValue(JsonQuote(text, o));
          ASSERT_TRUE(back.has_value()) << back.error().Text();
          EXPECT_EQ(back->AsString(), text);
        }
      }
    }
    EXPECT_EQ(classes_of, 1) << fmt::format("byte 0x{:02x} is in {} classes", b, classes_of);
  }
}

TEST(JsonWriterTest, FormatsFloatsAsGo) {
  struct Case {
    double x;
    std::string json;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {3, "3", "3"},
      {-0.0, "-0", "-0"},
      {0, "0", "0"},
      {0.1, "0.1", "0.1"},
      {123.456, "123.456", "123.456"},
      {123456789, "123456789", "123456789"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {9223372036854.775, "9223372036854.775", "9223372036854.775"},
      {9007199254740993.0, "9007199254740992", "9007199254740992"},
      {9007199254740991.0, "9007199254740991", "9007199254740991"},
      {1152921504606846976.0, "1152921504606847000", "1152921504606847000"},
      {1e15 + 0.3, "1000000000000000.2", "1000000000000000.2"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {4.208, "4.208", "4.208"},
      {-4.208, "-4.208", "-4.208"},
      // The exponent form starts below 1e-6 ...
      {0.000001, "0.000001", "0.000001"},
      {1.2e-5, "0.000012", "0.000012"},
      {1e-7, "1e-7", "0.0000001"},
      {-1e-7, "-1e-7", "-0.0000001"},
      {1.5e-10, "1.5e-10", "0.00000000015"},
      // ... and at 1e21.
      {1e20, "100000000000000000000", "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000", "999999999999999900000"},
      {1e21, "1e+21", "1000000000000000000000"},
      // Shortest digits padded with zeros, not the double's exact value.
      {1e23, "1e+23", "100000000000000000000000"},
      {1e100, "1e+100", "1" + std::string(100, '0')},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "17976931348623157" + std::string(292, '0')},
      {-2.5e-300, "-2.5e-300", "-0." + std::string(299, '0') + "25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatFloatJson(c.x), c.json);
    EXPECT_EQ(FormatFloatPlain(c.x), c.plain);
    EXPECT_EQ(Encode(Value(c.x)), c.json);
  }
}

TEST(JsonWriterTest, NonFiniteFloatsPoisonTheWriter) {
  struct Case {
    double x;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    JsonWriter direct;
    direct.Float(c.x);
    auto out = direct.Finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.error);

    // Deep inside a value, and followed by more fine values, it still wins.
    JsonWriter nested;
    nested.Write(Value(ValueMap{{"a", ValueList{1.0, c.x}}, {"b", 2.0}}));
    out = nested.Finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

TEST(JsonWriterTest, WritesValuesWithSortedKeysAndKindsKept) {
  ValueMap map{
      {"z", 1},
      {"\xc3\xa9", "accent"},  // bytes above ASCII sort after 'z'
      {"B", true},
      {"a", ValueList{Value(), 3.0, std::int64_t{-9223372036854775807 - 1}, false}},
      {"m", ValueMap{{"y", 0.5}, {"x", ValueList{}}, {"w", ValueMap{}}}},
  };
  EXPECT_EQ(Encode(Value(map)),
            R"({"B":true,"a":[null,3,-9223372036854775808,false],)"
            R"("m":{"w":{},"x":[],"y":0.5},"z":1,")" "\xc3\xa9" R"(":"accent"})");
  EXPECT_EQ(Encode(Value(1e21)), "1e+21");
  EXPECT_EQ(Encode(Value(std::int64_t{1} << 62)), "4611686018427387904");
}

TEST(JsonWriterTest, StreamsFieldsInTheOrderWritten) {
  JsonWriter w;
  w.BeginObject()
      .Key("message").String("tcpcheck failed: check web (connection refused)")
      .Key("level").Int(500)
      .Key("keys").Write(Value(ValueMap{{"detail", "connection refused"}, {"check_id", "web"}}))
      .Key("tags").BeginArray().String("addon:tcpcheck").String("check:web").EndArray()
      .Key("count").Uint(18446744073709551615u)
      .Key("ok").Bool(false)
      .Key("none").Null()
      .EndObject();
  EXPECT_EQ(w.Finish().value(),
            R"j({"message":"tcpcheck failed: check web (connection refused)","level":500,)j"
            R"("keys":{"check_id":"web","detail":"connection refused"},)"
            R"("tags":["addon:tcpcheck","check:web"],"count":18446744073709551615,)"
            R"("ok":false,"none":null})");
}

// Past the levels the writer keeps in place, and back: each level's comma
// and count stay its own.
TEST(JsonWriterTest, NestsDeeperThanItsInlineLevels) {
  for (const std::string indent : {"", " "}) {
    SCOPED_TRACE("indent \"" + indent + "\"");
    JsonWriter w(indent);
    const int depth = 9;
    for (int i = 0; i < depth; ++i) {
      w.BeginArray().Int(i);
    }
    for (int i = 0; i < depth; ++i) {
      w.Int(-i).EndArray();
    }
    std::string want;
    for (int i = 0; i < depth; ++i) want += "[" + std::to_string(i) + ",";
    want.pop_back();
    for (int i = 0; i < depth; ++i) want += "," + std::to_string(-i) + "]";
    base::Expected<std::string> got = w.Finish();
    ASSERT_TRUE(got) << got.error().Text();
    std::string compact = *got;
    if (!indent.empty()) std::erase_if(compact, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_EQ(compact, want);
  }
}

TEST(JsonWriterTest, IndentsAsMarshalIndent) {
  struct Case {
    std::string name;
    std::string indent;
    std::function<void(JsonWriter&)> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty containers stay on one line", "  ",
       [](JsonWriter& w) { w.Write(Value(ValueMap{})); }, "{}"},
      {"nested", "  ",
       [](JsonWriter& w) {
         w.Write(Value(ValueMap{{"a", 1},
                                {"b", ValueList{}},
                                {"c", ValueMap{}},
                                {"d", ValueList{1, ValueMap{{"x", Value()}}}},
                                {"e", "s"}}));
       },
       "{\n"
       "  \"a\": 1,\n"
       "  \"b\": [],\n"
       "  \"c\": {},\n"
       "  \"d\": [\n"
       "    1,\n"
       "    {\n"
       "      \"x\": null\n"
       "    }\n"
       "  ],\n"
       "  \"e\": \"s\"\n"
       "}"},
      {"tab indent, top-level array", "\t",
       [](JsonWriter& w) { w.BeginArray().Int(1).BeginArray().EndArray().EndArray(); },
       "[\n\t1,\n\t[]\n]"},
      {"raw value laid out at its depth", "  ",
       [](JsonWriter& w) {
         w.BeginObject()
             .Key("browser").Raw(R"( { "k" : [1, 2], "e": { }, "s": "a, b: {c}" } )")
             .Key("list").BeginArray().Raw("[]").Raw(R"({"x":[]})").EndArray()
             .EndObject();
       },
       "{\n"
       "  \"browser\": {\n"
       "    \"k\": [\n"
       "      1,\n"
       "      2\n"
       "    ],\n"
       "    \"e\": {},\n"
       "    \"s\": \"a, b: {c}\"\n"
       "  },\n"
       "  \"list\": [\n"
       "    [],\n"
       "    {\n"
       "      \"x\": []\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter w(c.indent);
    c.write(w);
    auto out = w.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(JsonWriterTest, RawIsEmbeddedCompact) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {" { \"a\" : [ 1 , 2.50 , 1E5, true ] }\n", R"({"a":[1,2.50,1E5,true]})"},
      {R"(" a  b ")", R"(" a  b ")"},
      {R"(["\" ]", "\\" , 1])", R"(["\" ]","\\",1])"},
      {R"("\u00e9\n")", R"("\u00e9\n")"},
      {R"({"html": "<b>&</b>"})", R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"null", "null"},
      // An empty raw value stands for none, as a nil raw message does.
      {"", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    JsonWriter w;
    w.BeginArray().Raw(c.raw).EndArray();
    auto out = w.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, "[" + std::string(c.want) + "]");
  }
}

TEST(JsonWriterTest, InvalidRawPoisonsTheWriter) {
  const std::vector<std::string_view> cases = {"{\"a\":}", "1 2", "{", "'x'", "[1,]"};
  for (std::string_view raw : cases) {
    SCOPED_TRACE(raw);
    JsonWriter w;
    w.BeginObject().Key("browser").Raw(raw).Key("after").Int(1).EndObject();
    auto out = w.Finish();
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_TRUE(out.error().Text().starts_with(
        "json: error calling MarshalJSON for type json.RawMessage: invalid JSON: "))
        << out.error().Text();
  }
  // The first error is the one reported.
  JsonWriter w;
  w.BeginArray().Float(std::nan("")).Raw("{").EndArray();
  EXPECT_EQ(w.Finish().error().Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace rarada::base
