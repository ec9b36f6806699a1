#include "addon/assertion/assertion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addon/assertion/text.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "redact/forms.h"

namespace rarada::addon::assertion {
namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;

ValueMap A(std::string target, std::string property, std::string op, Value value) {
  ValueMap m{{"target", target}, {"operator", op}, {"value", std::move(value)}};
  if (!property.empty()) m["property"] = property;
  return m;
}

std::string ParseError(ValueList list) {
  auto r = ParseAssertions(ValueMap{{"assertions", std::move(list)}});
  return r ? "" : r.error().Text();
}

TEST(ParseAssertionsTest, Problems) {
  struct Case {
    std::string name;
    ValueList list;
    std::string error;  // empty: accepted
  };
  const std::string long_text(1025, 'x');
  const std::vector<Case> cases = {
      {"not an object", {Value(1)}, "param assertions[0].target: the assertion is not an object (got int)"},
      {"unknown key", {ValueMap{{"target", "status"}, {"operator", "equals"}, {"value", "1"}, {"note", "x"}}},
       "param assertions[0].note: unknown key (have: target, property, operator, value)"},
      {"key not text", {ValueMap{{"target", 5}, {"value", "1"}}}, "param assertions[0].target: want a string, got int"},
      {"value not text", {A("status", "", "equals", Value(200))}, "param assertions[0].value: want a string, got int"},
      {"field too long", {A("status", "", "equals", long_text)}, "param assertions[0].value: longer than 1024 bytes"},
      {"exactly 1024 bytes", {A("header", "X", "equals", std::string(1024, 'x'))}, ""},
      {"no value", {ValueMap{{"target", "status"}, {"operator", "equals"}}},
       "param assertions[0].value: required (it may be empty)"},
      {"null value", {ValueMap{{"target", "header"}, {"property", "X"}, {"operator", "equals"}, {"value", nullptr}}},
       ""},
      {"no target", {ValueMap{{"operator", "equals"}, {"value", "1"}}}, "param assertions[0].target: required"},
      {"unknown target", {A("body", "", "equals", "x")},
       R"(param assertions[0].target: "body", want one of status, header, jsonpath, response_time_ms, body_sha256)"},
      {"empty operator in the second", {A("status", "", "equals", "200"), A("status", "", "", "200")},
       "param assertions[1].operator: required"},
      {"operator of another target", {A("status", "", "contains", "2")},
       R"(param assertions[0].operator: "contains", a status assertion takes one of equals, not_equals, less_than, greater_than)"},
      {"digest operator", {A("body_sha256", "", "matches", "x")},
       R"(param assertions[0].operator: "matches", a body_sha256 assertion takes one of equals, not_equals)"},
      {"header without name", {A("header", "", "equals", "x")},
       "param assertions[0].property: required for a header assertion (the header name)"},
      {"header name with a space", {A("header", "X A", "equals", "x")},
       R"(param assertions[0].property: "X A" is not a valid header name)"},
      {"header name with a colon", {A("header", "X:", "equals", "x")},
       R"(param assertions[0].property: "X:" is not a valid header name)"},
      {"header name outside ASCII", {A("header", "Xé", "equals", "x")},
       R"(param assertions[0].property: "Xé" is not a valid header name)"},
      {"jsonpath without path", {A("jsonpath", "", "equals", "x")},
       "param assertions[0].property: required for a jsonpath assertion (the JSONPath)"},
      {"jsonpath invalid", {A("jsonpath", "$[", "equals", "x")},
       "param assertions[0].property: invalid JSONPath: expected a selector at offset 2"},
      {"jsonpath ill-typed", {A("jsonpath", "$[?length(@.*) > 1]", "equals", "x")},
       "param assertions[0].property: invalid JSONPath: argument 1 of length() must be a single value, but the "
       "query may select several nodes at offset 10"},
      {"status with a property", {A("status", "X", "equals", "200")},
       "param assertions[0].property: a status assertion takes none"},
      {"digest too short", {A("body_sha256", "", "equals", "abc")},
       "param assertions[0].value: want 64 hex characters, got 3"},
      {"digest not hex", {A("body_sha256", "", "equals", std::string(63, 'a') + "g")},
       "param assertions[0].value: not hex"},
      {"status not a number", {A("status", "", "less_than", "abc")},
       R"(param assertions[0].value: "abc" is not a number)"},
      {"header less_than not a number", {A("header", "X", "less_than", "soon")},
       R"(param assertions[0].value: "soon" is not a number)"},
      {"overflow is not a number", {A("response_time_ms", "", "less_than", "1e999")},
       R"(param assertions[0].value: "1e999" is not a number)"},
      {"infinity is not a number", {A("status", "", "equals", "inf")},
       R"(param assertions[0].value: "inf" is not a number)"},
      {"NaN is not a number", {A("status", "", "equals", "NaN")}, R"(param assertions[0].value: "NaN" is not a number)"},
      {"numbers with blanks and in hex", {A("status", "", "equals", " 200 "), A("status", "", "less_than", "0x1p9")},
       ""},
      {"bad regexp", {A("header", "X", "matches", "(a")}, "param assertions[0].value: missing ): (a"},
      {"text value not checked", {A("jsonpath", "$.a", "equals", "anything at all")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.list), c.error) << c.name;

  EXPECT_EQ(ParseAssertions(ValueMap{}).value().size(), 0u);
  EXPECT_EQ(ParseAssertions(ValueMap{{"assertions", nullptr}}).value().size(), 0u);
  EXPECT_EQ(ParseAssertions(ValueMap{{"assertions", "x"}}).error().Text(),
            "param assertions: want a list of objects, got string");
  ValueList twenty(20, Value(A("status", "", "equals", "200")));
  EXPECT_EQ(ParseAssertions(ValueMap{{"assertions", twenty}}).value().size(), 20u);
  twenty.push_back(Value(1));
  EXPECT_EQ(ParseError(twenty), "param assertions: 21 assertions, at most 20");
}

TEST(AssertionTest, TextForm) {
  auto list = ParseAssertions(ValueMap{{"assertions", ValueList{A("jsonpath", "$.state", "equals", "ok"),
                                                                A("status", "", "less_than", "500"),
                                                                A("header", "X-A", "matches", "a\"b")}}})
                  .value();
  EXPECT_EQ(list[0].String(), R"(jsonpath $.state equals "ok")");
  EXPECT_EQ(list[1].String(), R"(status less_than "500")");
  EXPECT_EQ(list[2].String(), R"(header X-A matches "a\"b")");
}

Response Answer(std::string body = "", net::HttpHeaders header = {}) {
  Response r;
  r.status = 200;
  r.header = std::move(header);
  r.body = std::move(body);
  r.total = std::chrono::nanoseconds(123456789);
  return r;
}

// The detail of the first failure, or "" when every assertion holds.
std::string Detail(const std::vector<ValueMap>& assertions, const Response& resp) {
  ValueList list(assertions.begin(), assertions.end());
  auto parsed = ParseAssertions(ValueMap{{"assertions", list}});
  if (!parsed) return "parse: " + parsed.error().Text();
  auto failure = Evaluate(*parsed, resp);
  return failure ? failure->detail : "";
}

TEST(EvaluateTest, EachTargetAndOperator) {
  const std::string json = R"({"count": 3.0, "ok": true, "name": "x", "f": 0.25, "big": 1e21, "n": null,
                               "obj": {"b": "<&>", "a": 1}, "list": [1, "two"], "price": "9.5",
                               "items": [{"id": 7}, {"id": 8}], "lone": "\ud83d"})";
  const std::string digest = base::Sha256Hex(json);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Response resp = Answer(json, {{"Content-Length", "200"}, {"X-A", "9.5"}, {"X-B", "soon"}, {"X-A", "11"},
                                     {"X-Latin-1", "caf\xe9"}});
  struct Case {
    ValueMap assertion;
    std::string detail;  // empty: holds
  };
  const std::vector<Case> cases = {
      {A("status", "", "equals", "200.0"), ""},
      {A("status", "", "not_equals", "200"), R"(assertion 1 (status not_equals "200") failed: got "200")"},
      {A("status", "", "less_than", "300"), ""},
      {A("status", "", "greater_than", "200"), R"(assertion 1 (status greater_than "200") failed: got "200")"},
      {A("header", "Content-Length", "equals", "200.0"),
       R"(assertion 1 (header Content-Length equals "200.0") failed: got "200")"},
      {A("header", "Content-Length", "equals", "200"), ""},
      {A("header", "content-length", "not_equals", "201"), ""},
      {A("header", "X-A", "less_than", "10"), ""},  // the first value only
      {A("header", "X-B", "less_than", "10"), R"(assertion 1 (header X-B less_than "10") failed: got "soon")"},
      {A("header", "X-B", "contains", ""), ""},
      {A("header", "X-B", "contains", "oo"), ""},
      {A("header", "X-B", "matches", "o+n"), ""},
      {A("header", "X-B", "matches", "^o"), R"(assertion 1 (header X-B matches "^o") failed: got "soon")"},
      // A byte that is not UTF-8 is one character, U+FFFD.
      {A("header", "X-Latin-1", "matches", "^caf.$"), ""},
      {A("header", "X-Latin-1", "matches", "^caf\\x{FFFD}$"), ""},
      {A("header", "X-Latin-1", "matches", "^caf$"),
       R"(assertion 1 (header X-Latin-1 matches "^caf$") failed: got "caf\xe9")"},
      {A("header", "X-Missing", "equals", ""), R"(assertion 1 (header X-Missing equals "") failed: header not present)"},
      {A("jsonpath", "$.count", "equals", "3"), ""},
      {A("jsonpath", "$.count", "greater_than", "2.5"), ""},
      {A("jsonpath", "$.ok", "equals", "true"), ""},
      {A("jsonpath", "$.name", "equals", "x"), ""},
      {A("jsonpath", "$.f", "equals", "0.25"), ""},
      {A("jsonpath", "$.big", "equals", "1000000000000000000000"), ""},
      {A("jsonpath", "$.n", "equals", "null"), ""},
      {A("jsonpath", "$.obj", "equals", R"({"a":1,"b":"\u003c\u0026\u003e"})"), ""},
      {A("jsonpath", "$.list", "equals", R"([1,"two"])"), ""},
      {A("jsonpath", "$.price", "less_than", "10"), ""},
      {A("jsonpath", "$.name", "less_than", "10"), R"(assertion 1 (jsonpath $.name less_than "10") failed: got "x")"},
      {A("jsonpath", "$.items[*].id", "equals", "7"), ""},  // the first node selected
      {A("jsonpath", "$..id", "equals", "8"), R"(assertion 1 (jsonpath $..id equals "8") failed: got "7")"},
      {A("jsonpath", "$.items[?@.id > 7].id", "equals", "8"), ""},
      {A("jsonpath", "$.lone", "equals", "\xef\xbf\xbd"), ""},
      {A("jsonpath", "$.absent", "equals", "x"),
       R"(assertion 1 (jsonpath $.absent equals "x") failed: JSONPath selected nothing)"},
      {A("body_sha256", "", "equals", upper), ""},
      {A("body_sha256", "", "not_equals", digest),
       "assertion 1 (body_sha256 not_equals \"" + digest + "\") failed: got \"" + digest + "\""},
      {A("response_time_ms", "", "equals", "123.456"), ""},
      {A("response_time_ms", "", "less_than", "100"),
       R"(assertion 1 (response_time_ms less_than "100") failed: got "123.456")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Detail({c.assertion}, resp), c.detail) << c.assertion.at("value").AsString();
}

TEST(EvaluateTest, BodiesThatCannotBeJudged) {
  Response not_json = Answer("{\"a\": 1} trailing");
  EXPECT_EQ(Detail({A("jsonpath", "$.a", "equals", "1")}, not_json),
            R"(assertion 1 (jsonpath $.a equals "1") failed: body is not JSON)");
  EXPECT_EQ(Detail({A("jsonpath", "$.a", "equals", "1")}, Answer("")),
            R"(assertion 1 (jsonpath $.a equals "1") failed: body is not JSON)");

  // A 2 MiB answer: the exchange keeps 1 MiB and marks it cut.
  Response big = Answer(std::string(kMaxBodyBytes, ' '));
  big.truncated = true;
  EXPECT_EQ(Detail({A("jsonpath", "$.a", "equals", "1")}, big),
            R"(assertion 1 (jsonpath $.a equals "1") failed: body larger than 1048576 bytes)");
  EXPECT_EQ(Detail({A("body_sha256", "", "equals", std::string(64, '0'))}, big),
            "assertion 1 (body_sha256 equals \"" + std::string(64, '0') + "\") failed: body larger than 1048576 bytes");
  // Assertions that do not need the whole body still judge it.
  EXPECT_EQ(Detail({A("status", "", "equals", "200"), A("header", "X", "equals", "")}, big),
            R"(assertion 2 (header X equals "") failed: header not present)");

  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_EQ(Detail({A("jsonpath", "$[0]", "equals", "1")}, Answer(deep)),
            R"(assertion 1 (jsonpath $[0] equals "1") failed: body is not JSON)");
}

TEST(EvaluateTest, ResponseTimeIsWholeMicroseconds) {
  Response r = Answer();
  for (auto [total, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {87'000'000, "87"}, {123'456'789, "123.456"}, {999, "0"}, {1'500, "0.001"}, {60'000'000'000, "60000"}}) {
    r.total = std::chrono::nanoseconds(total);
    LazyJson json;
    Assertion a;
    a.target = "response_time_ms";
    EXPECT_EQ(Observe(a, r, json).value(), want) << total;
  }
}

TEST(EvaluateTest, FirstFailureIsNumberedAndSeenTextIsSafe) {
  Response r = Answer(R"({"token": "s3cr3t-abc", "long": ")" + std::string(100, 'y') + R"("})",
                      {{"X-Token", "Bearer s3cr3t-abc"}, {"X-Long", std::string(63, 'a') + "é" + "bbb"}});
  r.secrets = {"", "s3cr3t-abc"};
  auto parsed = ParseAssertions(ValueMap{{"assertions", ValueList{A("status", "", "equals", "200"),
                                                                  A("header", "X-Token", "contains", "Bearer"),
                                                                  A("header", "X-Token", "equals", "x")}}})
                    .value();
  auto failure = Evaluate(parsed, r);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->index, 3u);
  EXPECT_EQ(failure->detail, R"(assertion 3 (header X-Token equals "x") failed: got "Bearer [redacted]")");

  EXPECT_EQ(Detail({A("jsonpath", "$.token", "equals", "x")}, r),
            R"(assertion 1 (jsonpath $.token equals "x") failed: got "[redacted]")");
  EXPECT_EQ(Detail({A("jsonpath", "$.long", "equals", "x")}, r),
            R"(assertion 1 (jsonpath $.long equals "x") failed: got ")" + std::string(64, 'y') + "…\"");
  // The cut would fall inside "é": it moves back to the character's start.
  EXPECT_EQ(Detail({A("header", "X-Long", "equals", "x")}, r),
            R"(assertion 1 (header X-Long equals "x") failed: got ")" + std::string(63, 'a') + "…\"");
  // Exactly 64 bytes is not cut.
  EXPECT_EQ(QuoteSeen(std::string(64, 'z')), "\"" + std::string(64, 'z') + "\"");
}

// What an echoing server gives back: the secret in a header value, in a
// body that held it JSON-escaped, and in an array; selected whole, as an
// object, as an array and as the string.
TEST(EvaluateTest, NoWrittenFormOfASecretInADetail) {
  const std::vector<std::string> secrets = {
      "<T&K>", "p\"ss\\word", "ctl\x01\bx\fy", "caf\xc3\xa9!", "line\xe2\x80\xa8sep", "a b&c<d>\"e\\f",
  };
  const std::vector<std::string> paths = {"$", "$.headers", "$.list", "$.body", "$.headers.Authorization"};
  for (const std::string& secret : secrets) {
    const std::string sent_body = "{\"password\":" + base::JsonQuote(secret) + "}";
    const std::string echo = "{\"method\":\"POST\",\"headers\":{\"Authorization\":" +
                             base::JsonQuote("Bearer " + secret) + "},\"body\":" + base::JsonQuote(sent_body) +
                             ",\"list\":[" + base::JsonQuote(secret) + "]}";
    Response r = Answer(echo);
    r.secrets = {secret};
    for (const std::string& path : paths) {
      SCOPED_TRACE(base::Quote(secret) + " " + path);
      const std::string detail = Detail({A("jsonpath", path, "equals", "x")}, r);
      EXPECT_NE(detail.find("[redacted]"), std::string::npos) << detail;
      for (const std::string& form : redact::SecretForms(secret)) {
        EXPECT_EQ(detail.find(form), std::string::npos) << base::Quote(form) << " in " << detail;
      }
      // The detail quotes the seen text once more; no form of that shows either.
      for (const std::string& form : redact::SecretForms(secret)) {
        EXPECT_EQ(detail.find(base::Quote(form).substr(1, base::Quote(form).size() - 2)), std::string::npos)
            << detail;
      }
    }
  }
}

TEST(EvaluateTest, BodyIsDecodedOnce) {
  Response r = Answer(R"({"a": 1})");
  LazyJson json;
  auto first = json.Get(r);
  auto second = json.Get(r);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, *second);
  Response bad = Answer("nope");
  LazyJson bad_json;
  EXPECT_EQ(bad_json.Get(bad).error().Text(), "body is not JSON");
  EXPECT_EQ(bad_json.Get(bad).error().Text(), "body is not JSON");
}

TEST(TextTest, Helpers) {
  EXPECT_EQ(RedactAll("a-secret-b-secret", {"secret", ""}), "a-[redacted]-b-[redacted]");
  // One pass over the text as it came: the marker itself is never matched.
  EXPECT_EQ(RedactAll("abcd", {"bc", "a[red"}), "a[redacted]d");
  EXPECT_EQ(RedactAll("plain", {}), "plain");
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"1", 1}, {" 2.5\t", 2.5}, {"-1e3", -1000}, {"0x1p4", 16}, {"0x10", std::nullopt}, {"0x1p-2", 0.25}, {"", std::nullopt},
           {"abc", std::nullopt}, {"1e309", std::nullopt}, {"-Inf", std::nullopt}, {"nan", std::nullopt},
           {"1 2", std::nullopt}}) {
    EXPECT_EQ(ParseNumber(text), want) << text;
  }
  for (std::string_view ok : {"X-A", "a", "!#$%&'*+-.^_`|~"}) EXPECT_TRUE(ValidHeaderName(ok)) << ok;
  for (std::string_view bad : {"", "X A", "X\tA", "a(b", "a\"b", "a/b", "a@b", "a{b", "\x7f"}) {
    EXPECT_FALSE(ValidHeaderName(bad)) << bad;
  }
}

}  // namespace
}  // namespace rarada::addon::assertion
