// What a synthetic journey accepts before anything runs: the steps and
// their extractions, the plain variables, the env of secret variables, the
// names placeholders refer to, and the time budget.
#include "addon/synthetic/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "addon/synthetic/env_rules.h"
#include "addon/synthetic/synthetic.h"
#include "base/value.h"
#include "tests/support/test_ca.h"

namespace rarada::addon::synthetic {
namespace {

namespace ts = rarada::testing;
using base::Value;
using base::ValueList;
using base::ValueMap;
using namespace std::chrono_literals;

Value StepAt(const std::string& url, ValueMap more = {}) {
  more["url"] = Value(url);
  return Value(std::move(more));
}

// One journey: its steps, its plain variables and env.
struct Journey {
  ValueList steps;
  std::map<std::string, std::string> variables{};
  std::map<std::string, std::string> env{};
  base::Duration timeout{0};
};

Target Make(const Journey& j) {
  Target t;
  t.check_id = "journey";
  t.params["steps"] = Value(j.steps);
  if (!j.variables.empty()) {
    ValueMap vars;
    for (const auto& [k, v] : j.variables) vars[k] = Value(v);
    t.params["variables"] = Value(std::move(vars));
  }
  t.env = Env(j.env);
  t.timeout = j.timeout;
  return t;
}

std::string Problem(const Target& t) {
  auto ok = Synthetic().Validate(t);
  return ok ? "" : ok.error().Text();
}

ValueMap Extracting(ValueMap extraction) { return {{"extract", Value(ValueList{Value(std::move(extraction))})}}; }

ValueMap Jsonpath(const std::string& var, const std::string& path) {
  return {{"var", Value(var)}, {"from", Value("jsonpath")}, {"property", Value(path)}};
}

TEST(SyntheticConfigTest, StepsAndTheirUrls) {
  const std::string host_rule =
      "the scheme and host must be literal; {{var}} may appear only in the path, query or fragment";
  struct Case {
    std::string name;
    Value steps;
    std::string problem;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"placeholders in path and query", Value(ValueList{StepAt("http://h.test/a/{{id}}?q={{id}}#{{id}}")}), ""},
      {"placeholder in the host", Value(ValueList{StepAt("http://{{id}}.test/")}), "param steps[0].url: " + host_rule},
      {"placeholder in the port", Value(ValueList{StepAt("http://h.test:{{id}}/")}),
       "param steps[0].url: " + host_rule},
      {"placeholder in the scheme", Value(ValueList{StepAt("{{id}}://h.test/")}), "param steps[0].url: " + host_rule},
      {"user information", Value(ValueList{StepAt("http://u:p@h.test/")}),
       "param steps[0].url: carries credentials; a secret belongs in env"},
      {"relative", Value(ValueList{StepAt("/login")}), "param steps[0].url: want an absolute http or https URL"},
      {"another scheme", Value(ValueList{StepAt("ftp://h.test/")}),
       "param steps[0].url: want an absolute http or https URL"},
      {"no host", Value(ValueList{StepAt("http:///x")}), "param steps[0].url: want an absolute http or https URL"},
      {"upper-case scheme", Value(ValueList{StepAt("HTTPS://h.test/")}), ""},
      {"no url", Value(ValueList{Value(ValueMap{{"method", Value("GET")}})}), "param steps[0].url: required"},
      {"an HTTP check problem loses its prefix", Value(ValueList{StepAt("http://h.test/", {{"max_ttfb", Value("x")}})}),
       "param steps[0].max_ttfb: time: invalid duration \"x\""},
      {"unknown step key", Value(ValueList{StepAt("http://h.test/", {{"bogus", Value(1)}})}),
       "param steps[0].unknown param(s): bogus"},
      {"a step that is not an object", Value(ValueList{StepAt("http://h.test/"), Value("x")}),
       "param steps[1].url: the step is not an object (got string)"},
      {"steps not a list", Value("x"), "param steps: want a list of objects, got string"},
      {"steps null", Value(), "param steps: required"},
      {"no steps", Value(ValueList{}), "param steps: empty"},
      {"ten steps", Value(ValueList(10, StepAt("http://h.test/"))), ""},
      {"eleven steps", Value(ValueList(11, StepAt("http://h.test/"))), "param steps: 11 steps, at most 10"},
      {"name of 64 bytes", Value(ValueList{StepAt("http://h.test/", {{"name", Value(std::string(64, 'n'))}})}), ""},
      {"name of 65 bytes", Value(ValueList{StepAt("http://h.test/", {{"name", Value(std::string(65, 'n'))}})}),
       "param steps[0].name: at most 64 bytes, on one line"},
      {"name on two lines", Value(ValueList{StepAt("http://h.test/", {{"name", Value("log\nin")}})}),
       "param steps[0].name: at most 64 bytes, on one line"},
      {"name not a text", Value(ValueList{StepAt("http://h.test/", {{"name", Value(ValueList{})}})}),
       "param steps[0].name: want a string, got []interface {}"},
      {"token URL with a placeholder in its host",
       Value(ValueList{StepAt("http://h.test/", {{"auth", Value("oauth_client_credentials")},
                                                 {"oauth_token_url", Value("https://{{tenant}}.test/token")},
                                                 {"oauth_client_id", Value("c")},
                                                 {"auth_secret", Value("SECRET")}})}),
       "param steps[0].oauth_token_url: " + host_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    t.params["steps"] = c.steps;
    t.params["variables"] = Value(ValueMap{{"id", Value("7")}});
    t.env = Env(std::map<std::string, std::string>{{"SECRET", "s3"}});
    EXPECT_EQ(Problem(t), c.problem);
  }
}

TEST(SyntheticConfigTest, ParametersAndVariables) {
  auto with_vars = [](Value vars) {
    Target t;
    t.params = {{"steps", Value(ValueList{StepAt("http://h.test/")})}, {"variables", std::move(vars)}};
    return t;
  };
  ValueMap twenty, twenty_one;
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twenty_one)["v" + std::to_string(i)] = Value("x");
  twenty_one.insert(twenty.begin(), twenty.end());
  struct Case {
    std::string name;
    Target target;
    std::string problem;
  };
  Target unknown;
  unknown.params = {{"steps", Value(ValueList{StepAt("http://h.test/")})}, {"url", Value("x")}};
  const std::vector<Case> cases = {
      {"unknown parameter", unknown, "unknown param(s): url"},
      {"twenty variables", with_vars(Value(twenty)), ""},
      {"twenty-one variables", with_vars(Value(twenty_one)), "param variables: 21 variables, at most 20"},
      // Names in byte order: "1a" comes before "a-b".
      {"bad names", with_vars(Value(ValueMap{{"a-b", Value("x")}, {"1a", Value("x")}})),
       "param variables.1a: not a variable name (^[A-Za-z_][A-Za-z0-9_]{0,63}$)"},
      {"4096 bytes", with_vars(Value(ValueMap{{"v", Value(std::string(4096, 'x'))}})), ""},
      {"4097 bytes", with_vars(Value(ValueMap{{"v", Value(std::string(4097, 'x'))}})),
       "param variables.v: longer than 4096 bytes"},
      {"line break", with_vars(Value(ValueMap{{"v", Value("a\r")}})),
       "param variables.v: contains a line break or NUL"},
      {"not a string map", with_vars(Value(ValueMap{{"v", Value(1)}})), "param variables.v: want a string, got int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problem(c.target), c.problem);
  }
}

TEST(SyntheticConfigTest, Extractions) {
  auto one = [](ValueMap extraction) {
    return Journey{.steps = {StepAt("http://h.test/", Extracting(std::move(extraction)))}};
  };
  struct Case {
    std::string name;
    Journey journey;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"jsonpath", one(Jsonpath("token", "$.token")), ""},
      {"header", one({{"var", Value("loc")}, {"from", Value("header")}, {"property", Value("Location")}}), ""},
      {"secret",
       one({{"var", Value("t")}, {"from", Value("header")}, {"property", Value("X-T")}, {"secret", Value(true)}}), ""},
      {"extract null", Journey{.steps = {StepAt("http://h.test/", {{"extract", Value()}})}}, ""},
      {"extract not a list", Journey{.steps = {StepAt("http://h.test/", {{"extract", Value("x")}})}},
       "param steps[0].extract: want a list of objects, got string"},
      {"an element not an object",
       Journey{.steps = {StepAt("http://h.test/", {{"extract", Value(ValueList{Value(1)})}})}},
       "param steps[0].extract[0].var: the extraction is not an object (got int)"},
      {"eleven",
       Journey{.steps = {StepAt("http://h.test/", {{"extract", Value(ValueList(11, Value(Jsonpath("a", "$"))))}})}},
       "param steps[0].extract: 11 extractions, at most 10"},
      {"secret as a text",
       one({{"var", Value("t")}, {"from", Value("header")}, {"property", Value("X")}, {"secret", Value("true")}}),
       "param steps[0].extract[0].secret: want true or false, got string"},
      {"unknown key", one({{"var", Value("t")}, {"as", Value("x")}}),
       "param steps[0].extract[0].as: unknown key (have: var, from, property, secret)"},
      {"var not a text", one({{"var", Value(1)}}), "param steps[0].extract[0].var: want a string, got int"},
      {"property too long", one(Jsonpath("t", std::string(1025, '$'))),
       "param steps[0].extract[0].property: longer than 1024 bytes"},
      {"bad var", one(Jsonpath("9t", "$")),
       "param steps[0].extract[0].var: \"9t\" is not a variable name (^[A-Za-z_][A-Za-z0-9_]{0,63}$)"},
      {"bad header name", one({{"var", Value("t")}, {"from", Value("header")}, {"property", Value("X T")}}),
       "param steps[0].extract[0].property: \"X T\" is not a valid header name"},
      {"no JSONPath", one({{"var", Value("t")}, {"from", Value("jsonpath")}}),
       "param steps[0].extract[0].property: required for a jsonpath extraction (the JSONPath)"},
      {"regular expressions are no source",
       one({{"var", Value("t")}, {"from", Value("regex")}, {"property", Value("a")}}),
       "param steps[0].extract[0].from: \"regex\", want jsonpath or header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problem(Make(c.journey)), c.problem);
  }
  EXPECT_THAT(Problem(Make(one(Jsonpath("t", "$[")))),
              ::testing::StartsWith("param steps[0].extract[0].property: invalid JSONPath: "));
}

TEST(SyntheticConfigTest, NamesAndTheirScope) {
  const Value login = StepAt("http://h.test/login", Extracting(Jsonpath("token", "$.token")));
  auto using_token = [](const std::string& where) {
    if (where == "header") return StepAt("http://h.test/", {{"headers", Value(ValueMap{{"X-T", Value("{{token}}")}})}});
    if (where == "body") return StepAt("http://h.test/", {{"body", Value("t={{token}}")}});
    return StepAt("http://h.test/{{token}}");
  };
  struct Case {
    std::string name;
    Journey journey;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"used by the next step in the url", {.steps = {login, using_token("url")}}, ""},
      {"in a header", {.steps = {login, using_token("header")}}, ""},
      {"in the body", {.steps = {login, using_token("body")}}, ""},
      {"used by its own step",
       {.steps = {StepAt("http://h.test/{{token}}", Extracting(Jsonpath("token", "$.token")))}},
       "param steps[0]: {{token}} is not a variable, an env name or an earlier step's extraction"},
      {"unknown name",
       {.steps = {login, StepAt("http://h.test/{{tok}}")}},
       "param steps[1]: {{tok}} is not a variable, an env name or an earlier step's extraction"},
      {"plain variable and env name",
       {.steps = {StepAt("http://h.test/{{user}}/{{KEY}}")}, .variables = {{"user", "ann"}}, .env = {{"KEY", "k"}}},
       ""},
      {"extracted twice",
       {.steps = {login, StepAt("http://h.test/", Extracting(Jsonpath("token", "$")))}},
       "param steps[1].extract[0].var: token is already a variable"},
      {"extracting a plain variable",
       {.steps = {login}, .variables = {{"token", "x"}}},
       "param steps[0].extract[0].var: token is already a variable"},
      {"extracting an env name",
       {.steps = {StepAt("http://h.test/", Extracting(Jsonpath("KEY", "$")))}, .env = {{"KEY", "k"}}},
       "param steps[0].extract[0].var: KEY is already a variable"},
      {"a plain variable named like an env entry",
       {.steps = {login}, .variables = {{"KEY", "x"}}, .env = {{"KEY", "k"}}},
       "param variables.KEY: also an env name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problem(Make(c.journey)), c.problem);
  }
}

TEST(SyntheticConfigTest, EnvLimits) {
  const std::string kb4(4096, 'k');
  auto env_of = [](std::size_t n, const std::string& value) {
    std::map<std::string, std::string> env;
    for (std::size_t i = 0; i < n; ++i) env["E" + std::to_string(100 + i)] = value;
    return env;
  };
  auto more = env_of(8, kb4);
  more["Z"] = "1";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"fifty entries", env_of(50, "v"), ""},
      {"fifty-one entries", env_of(51, "v"), "env: 51 variables, at most 50"},
      {"32768 bytes in all", env_of(8, kb4), ""},
      {"one byte more", more, "env: 32769 bytes in all, at most 32768"},
      {"4097 bytes", {{"A", kb4 + "k"}}, "env A: longer than 4096 bytes"},
      {"lower-case name", {{"a", "v"}}, "env a: not an env name (^[A-Z_][A-Z0-9_]{0,63}$)"},
      {"empty", {{"A", ""}}, "env A: empty"},
      {"still sealed", {{"A", "enc:v1:abc"}}, "env A: still sealed"},
      {"line break", {{"A", "a\nb"}}, "env A: contains a line break or NUL"},
      {"names in byte order", {{"B", ""}, {"A", "enc:x"}}, "env A: still sealed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problem(Make({.steps = {StepAt("http://h.test/")}, .env = c.env})), c.problem);
  }
}

TEST(SyntheticConfigTest, AuthSecretsAndKeys) {
  auto ca = ts::TestCa::New().value();
  const ts::PemPair client = ca.Issue({.client = true}).value();
  const ts::PemPair other = ca.Issue({.client = true}).value();
  const Value mtls =
      StepAt("https://h.test/",
             {{"auth", Value("mtls")}, {"client_cert", Value(client.cert_pem)}, {"auth_secret", Value("KEY")}});
  auto bearer = [](ValueMap more) {
    more["auth"] = Value("bearer");
    return StepAt("http://h.test/", std::move(more));
  };
  struct Case {
    std::string name;
    Journey journey;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a key with line breaks where an mtls step names it", {.steps = {mtls}, .env = {{"KEY", client.key_pem}}}, ""},
      {"the same key under another name",
       {.steps = {mtls}, .env = {{"KEY", client.key_pem}, {"OTHER", client.key_pem}}},
       "env OTHER: contains a line break or NUL"},
      {"a key with NUL",
       {.steps = {mtls}, .env = {{"KEY", client.key_pem + std::string(1, '\0')}}},
       "env KEY: contains NUL"},
      {"a key that is not the certificate's",
       {.steps = {mtls}, .env = {{"KEY", other.key_pem}}},
       "param steps[0].auth_secret: env KEY: not a PEM private key matching client_cert"},
      {"bearer with its secret",
       {.steps = {bearer({{"auth_secret", Value("API_TOKEN")}})}, .env = {{"API_TOKEN", "t"}}},
       ""},
      {"two steps, two secrets of one mode",
       {.steps = {bearer({{"auth_secret", Value("T1")}}), bearer({{"auth_secret", Value("T2")}})},
        .env = {{"T1", "a"}, {"T2", "b"}}},
       ""},
      {"auth_secret without auth",
       {.steps = {StepAt("http://h.test/", {{"auth_secret", Value("T")}})}, .env = {{"T", "t"}}},
       "param steps[0].auth_secret: only with auth"},
      {"auth without auth_secret",
       {.steps = {bearer({})}},
       "param steps[0].auth_secret: required with auth bearer (the env name holding its secret)"},
      {"not an env name",
       {.steps = {bearer({{"auth_secret", Value("tok")}})}},
       "param steps[0].auth_secret: \"tok\" is not an env name (^[A-Z_][A-Z0-9_]{0,63}$)"},
      {"naming an env entry that is not set",
       {.steps = {bearer({{"auth_secret", Value("TOK")}})}, .env = {{"OTHER", "x"}}},
       "param steps[0].auth_secret: env TOK is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problem(Make(c.journey)), c.problem);
  }
}

TEST(SyntheticConfigTest, TheTimeoutIsAtMostAMinute) {
  const Journey j{.steps = {StepAt("http://h.test/")}};
  Target t = Make(j);
  t.timeout = 60s;
  EXPECT_EQ(Problem(t), "");
  t.timeout = 61s;
  EXPECT_EQ(Problem(t), "timeout 1m1s: a synthetic check runs at most 1m0s");
}

TEST(SyntheticConfigTest, ReferencesAndLabels) {
  auto step = ParseStep(StepAt("http://h.test/{{a}}/{{b}}",
                               {{"headers", Value(ValueMap{{"X-Z", Value("{{z}}")}, {"X-A", Value("{{c}}{{a}}")}})},
                                {"body", Value("{{b}} {b} {{ b }}")}}));
  ASSERT_TRUE(step) << step.error().Text();
  EXPECT_EQ(step->References(), (std::vector<std::string>{"a", "b", "c", "a", "z", "b"}));
  EXPECT_EQ(step->origin.scheme, "http");
  EXPECT_EQ(step->origin.host, "h.test");
  EXPECT_EQ(step->Label(3), "step 3");
  step->name = "log \"in\"";
  EXPECT_EQ(step->Label(1), "step 1 \"log \\\"in\\\"\"");
}

TEST(SyntheticConfigTest, Descriptor) {
  Synthetic s;
  Descriptor d = s.Describe();
  EXPECT_EQ(s.Name(), "synthetic");
  EXPECT_EQ(d.summary, "multi-step HTTP check: up to 10 requests in order, with variables between steps");
  ASSERT_EQ(d.params.size(), 2u);
  EXPECT_EQ(d.params[0].name, "steps");
  EXPECT_TRUE(d.params[0].required);
  EXPECT_EQ(d.params[1].name, "variables");
  EXPECT_FALSE(d.params[1].required);
  EXPECT_TRUE(d.takes_env);
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.stateful);
  EXPECT_TRUE(d.metric_merge.empty() && d.requires_.empty());
}

}  // namespace
}  // namespace rarada::addon::synthetic
