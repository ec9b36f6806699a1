#include <gtest/gtest.h>

#include <string>

#include "report/event.h"

namespace rarada::report {
namespace {

TEST(DecodeTest, RoundTripsTheEncodedForm) {
  Event event;
  event.message = "tcpcheck failed: check web (caf\u00e9 \"x\" <y>)";
  event.level = 500;
  event.keys = {{"check_id", "web"},
                {"connect_ms", 12.5},
                {"tiny", 1e-7},
                {"nested", base::ValueMap{{"list", base::ValueList{1.0, "two", true, nullptr}}}}};
  event.tags = {"addon:tcpcheck", "check:web", "status:down"};
  event.assignment_id = "as-1";
  event.browser = R"({"run_id":"r1","steps":[{"n":1,"ok":true}]})";
  event.trigger = "rerun";

  auto json = ToJson(event);
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  auto back = Decode(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, event);
  auto again = ToJson(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *json);
}

TEST(DecodeTest, AcceptedForms) {
  struct Case {
    std::string name;
    std::string json;
    Event want;
  };
  std::vector<Case> cases = {
      {"browser keeps its exact bytes", R"({"message":"m","browser": {"a" : [1.0, 2e3]} })",
       Event{.message = "m", .browser = R"({"a" : [1.0, 2e3]})"}},
      {"nulls leave fields empty", R"({"message":null,"level":null,"keys":null,"tags":null,"trigger":null})",
       Event{}},
      {"browser null is kept as its text", R"({"browser":null})", Event{.browser = "null"}},
      {"top-level null", " null ", Event{}},
      {"unknown keys are skipped", R"({"extra":{"deep":[1,{"x":null}]},"message":"m"})",
       Event{.message = "m"}},
      {"every key number is a float", R"({"keys":{"i":7,"neg":-0.5,"big":12345678901234567890}})",
       Event{.keys = {{"i", 7.0}, {"neg", -0.5}, {"big", 12345678901234567890.0}}}},
      {"integral level with sign", R"({"level":-0})", Event{}},
      {"a null tag reads as empty text", R"({"tags":["a",null]})", Event{.tags = {"a", ""}}},
      {"repeated keys objects add up, last value wins", R"({"keys":{"a":1,"b":1},"keys":{"b":2}})",
       Event{.keys = {{"a", 1.0}, {"b", 2.0}}}},
      {"escapes", R"({"message":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       Event{.message = "\"\\/\b\f\n\r\t\u00e9\U0001F600"}},
      {"lone surrogates read as U+FFFD", R"({"message":"\ud800x\udc00\ud800\u0041"})",
       Event{.message = "\uFFFDx\uFFFD\uFFFDA"}},
      {"invalid UTF-8 reads as U+FFFD", "{\"message\":\"a\xff\xc3\"}", Event{.message = "a\uFFFD\uFFFD"}},
      {"white space everywhere", " \t\r\n{ \"level\" : 200 , \"tags\" : [ ] }\n", Event{.level = 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeTest, RefusedForms) {
  auto nested = [](int depth) {
    return R"({"keys":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  struct Case {
    std::string name;
    std::string json;
    std::string want;  // empty: any error
  };
  std::vector<Case> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"cut short", R"({"message":"m")", "unexpected end of JSON input"},
      {"cut in string", R"({"message":"m)", "unexpected end of JSON input"},
      {"not an object", "[]", "cannot decode event from JSON array"},
      {"text", R"("m")", "cannot decode event from JSON string"},
      {"trailing data", "{} x", "invalid character 'x' after top-level value"},
      {"two objects", "{}{}", "invalid character '{' after top-level value"},
      {"bad key", "{message:1}", "invalid character 'm' looking for beginning of object key string"},
      {"missing colon", R"({"message" "m"})", "invalid character '\"' after object key"},
      {"trailing comma", R"({"message":"m",})",
       "invalid character '}' looking for beginning of object key string"},
      {"leading zero", R"({"level":01})", "invalid character '1' after object key:value pair"},
      {"control character in string", "{\"message\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {"bad escape", R"({"message":"\q"})", "invalid character 'q' in string escape code"},
      {"bad unicode escape", R"({"message":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"bad literal", R"({"keys":{"a":tru}})", "invalid character '}' in literal true"},
      {"fraction level", R"({"level":1.5})", "event field \"level\": want integer, got number 1.5"},
      {"exponent level", R"({"level":2e2})", "event field \"level\": want integer, got number 2e2"},
      {"level out of range", R"({"level":9223372036854775808})",
       "event field \"level\": want integer, got number 9223372036854775808"},
      {"text level", R"({"level":"200"})", "event field \"level\": want integer, got string"},
      {"number message", R"({"message":1})", "event field \"message\": want string, got number"},
      {"bool trigger", R"({"trigger":true})", "event field \"trigger\": want string, got bool"},
      {"list keys", R"({"keys":[]})", "event field \"keys\": want object, got array"},
      {"text tags", R"({"tags":"a"})", "event field \"tags\": want array, got string"},
      {"number tag", R"({"tags":[1]})", "event field \"tags\": want array of strings, got number"},
      {"key number beyond a float", R"({"keys":{"x":1e400}})", "cannot decode number 1e400 into a float"},
      {"broken browser", R"({"browser":{"a":}})", "invalid character '}' looking for beginning of value"},
      {"too deep", nested(1000), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Just inside the bound.
  EXPECT_TRUE(Decode(nested(998)).has_value());
}

}  // namespace
}  // namespace rarada::report
