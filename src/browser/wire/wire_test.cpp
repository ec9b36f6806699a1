#include "browser/wire/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace rarada::browser::wire {
namespace {

using ::testing::HasSubstr;

std::string ErrorOf(const base::Expected<void>& result) { return result ? "" : result.error().Text(); }

// `count` variables with one-byte values: V0, V1, ...
EnvMap Variables(std::size_t count) {
  EnvMap env;
  for (std::size_t i = 0; i < count; ++i) env["V" + std::to_string(i)] = "x";
  return env;
}

TEST(ValidateEnvTest, Rules) {
  struct Case {
    std::string name;
    EnvMap env;
    std::string want;  // empty: passes
  };
  // Names and values summing to exactly 32768 bytes: eight variables of a
  // four-byte name and a 4092-byte value.
  EnvMap at_sum, over_sum;
  for (int i = 0; i < 8; ++i) at_sum["VAR" + std::to_string(i)] = std::string(4092, 'v');
  over_sum = at_sum;
  over_sum["VAR0"] += "v";
  EnvMap many = Variables(51);
  many["lower"] = "x";  // would fail by name, but the count comes first
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"fifty", Variables(50), ""},
      {"fifty-one before any name", many, "env: 52 variables, at most 50"},
      {"lower-case name", {{"token", "x"}}, "env: name \"token\": want [A-Z_][A-Z0-9_]{0,63}"},
      {"leading digit", {{"1TOKEN", "x"}}, "env: name \"1TOKEN\": want [A-Z_][A-Z0-9_]{0,63}"},
      {"65-byte name", {{std::string(65, 'A'), "x"}}, "env: name \"" + std::string(65, 'A') + "\": want [A-Z_][A-Z0-9_]{0,63}"},
      {"64-byte name", {{std::string(64, 'A'), "x"}}, ""},
      {"PATH", {{"PATH", "x"}}, "env: name PATH is reserved"},
      {"PATHS", {{"PATHS", "x"}}, ""},
      {"NODE", {{"NODE", "x"}}, ""},
      {"NODE_ itself", {{"NODE_", "x"}}, "env: name NODE_ is reserved"},
      {"NODE_OPTIONS", {{"NODE_OPTIONS", "x"}}, "env: name NODE_OPTIONS is reserved"},
      {"PW_X", {{"PW_X", "x"}}, "env: name PW_X is reserved"},
      {"LD_PRELOAD", {{"LD_PRELOAD", "x"}}, "env: name LD_PRELOAD is reserved"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "x"}}, "env: name HTTPS_PROXY is reserved"},
      {"value of 4096", {{"TOKEN", std::string(4096, 'v')}}, ""},
      {"value of 4097", {{"TOKEN", std::string(4097, 'v')}}, "env: TOKEN: 4097 bytes, at most 4096"},
      {"NUL in valid UTF-8", {{"TOKEN", std::string("a\0b", 3)}}, "env: TOKEN: not valid UTF-8 text"},
      {"invalid UTF-8", {{"TOKEN", "a\xff"}}, "env: TOKEN: not valid UTF-8 text"},
      {"sum of 32768", at_sum, ""},
      {"sum of 32769", over_sum, "env: 32769 bytes in all, at most 32768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(ValidateEnv(c.env)), c.want);
  }
}

Request ValidRequest() {
  return Request{.url = "https://shop.example.com/", .script = "test('x', async () => {});", .max_steps = 20,
                 .timeout_ms = 60000};
}

TEST(RequestValidateTest, FirstFailureInOrder) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](Request&) {}, ""},
      {"no script", [](Request& r) { r.script.clear(); r.url.clear(); }, "script: required"},
      {"script at the bound", [](Request& r) { r.script = std::string(262144, 's'); }, ""},
      {"script over the bound", [](Request& r) { r.script = std::string(262145, 's'); },
       "script: 262145 bytes, at most 262144"},
      {"script not UTF-8", [](Request& r) { r.script = "\xc3("; }, "script: not valid UTF-8"},
      {"no url", [](Request& r) { r.url.clear(); }, "url: required"},
      {"HTTPS in capitals", [](Request& r) { r.url = "HTTPS://shop.example.com/"; }, ""},
      {"ftp", [](Request& r) { r.url = "ftp://files.example.com/"; }, "url: scheme \"ftp\", want http or https"},
      {"empty authority", [](Request& r) { r.url = "http:///path"; }, "url: no host in \"http:///path\""},
      {"no host, a password", [](Request& r) { r.url = "http://bob:hunter22@/x"; }, "url: no host in \"http:///x\""},
      {"port without host", [](Request& r) { r.url = "http://:8080/"; }, "url: no host in \"http://:8080/\""},
      {"max_steps 0", [](Request& r) { r.max_steps = 0; }, "max_steps: 0, want 1..20"},
      {"max_steps 21", [](Request& r) { r.max_steps = 21; }, "max_steps: 21, want 1..20"},
      {"timeout 0", [](Request& r) { r.timeout_ms = 0; }, "timeout: 0s, want more than 0 and at most 2m0s"},
      {"timeout 1ms", [](Request& r) { r.timeout_ms = 1; }, ""},
      {"timeout 120000", [](Request& r) { r.timeout_ms = 120000; }, ""},
      {"timeout 120001", [](Request& r) { r.timeout_ms = 120001; },
       "timeout: 2m0.001s, want more than 0 and at most 2m0s"},
      {"timeout far beyond a duration", [](Request& r) { r.timeout_ms = std::numeric_limits<std::int64_t>::max(); },
       "timeout: 2562047h47m16.854775807s, want more than 0 and at most 2m0s"},
      {"env last", [](Request& r) { r.env = {{"PATH", "/bin"}}; }, "env: name PATH is reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = ValidRequest();
    c.change(r);
    EXPECT_EQ(ErrorOf(r.Validate()), c.want);
  }
  Request unparsable = ValidRequest();
  unparsable.url = "http://[::1/";
  EXPECT_THAT(ErrorOf(unparsable.Validate()), ::testing::StartsWith("url: parse "));
}

TEST(TruncateTest, NeverSplitsACharacter) {
  const std::string name = std::string(127, 'a') + "\xc3\xa9" + "tail";  // é straddles byte 128
  EXPECT_EQ(Truncate(name, 128), std::string(127, 'a'));
  EXPECT_EQ(Truncate(std::string(127, 'a') + "\xc3\xa9", 129), std::string(127, 'a') + "\xc3\xa9");
  EXPECT_EQ(Truncate("short", 128), "short");
  EXPECT_EQ(Truncate("\x80\x80\x80", 2), "");  // nothing but continuation bytes
}

constexpr std::string_view kRunID = "bc-0123456789abcdef01234567";
const std::string kSha(64, 'a');

Step StepOf(std::string name, std::string status, std::int64_t ms = 10, std::string error = "") {
  return Step{.name = std::move(name), .status = std::move(status), .ms = ms, .error = std::move(error)};
}

Response DownAnswer() {
  return Response{.outcome = "down",
                  .steps = {StepOf("open", "up"), StepOf("pay", "down", 20, "timeout")},
                  .total_ms = 30,
                  .error = "",
                  .run_id = std::string(kRunID),
                  .vitals = Vitals{.lcp_ms = 1200, .cls = 0.1, .inp_ms = 80},
                  .artifacts = {{.kind = "screenshot", .bytes = 100, .sha256 = kSha}}};
}

TEST(ResponseNormalizeTest, Bounds) {
  struct Case {
    std::string name;
    std::function<void(Response&)> change;
    std::int64_t max_steps;
    std::function<void(const Response&)> check;
  };
  const std::vector<Case> cases = {
      {"valid answer unchanged", [](Response&) {}, 20,
       [](const Response& r) {
         EXPECT_EQ(r.outcome, "down");
         ASSERT_EQ(r.steps.size(), 2u);
         EXPECT_EQ(r.steps[1].error, "timeout");
         EXPECT_EQ(r.run_id, kRunID);
         ASSERT_EQ(r.artifacts.size(), 1u);
         EXPECT_EQ(r.vitals->lcp_ms, 1200);
       }},
      {"25 steps to 20, the dropped down step no longer counts",
       [](Response& r) {
         r.outcome = "up";
         r.steps.assign(20, StepOf("ok", "up"));
         for (int i = 0; i < 5; ++i) r.steps.push_back(StepOf("late", "down"));
       },
       20,
       [](const Response& r) {
         EXPECT_EQ(r.steps.size(), 20u);
         EXPECT_EQ(r.outcome, "up");
         EXPECT_TRUE(r.artifacts.empty());
       }},
      {"up with a down step becomes down and keeps its artifacts", [](Response& r) { r.outcome = "up"; }, 20,
       [](const Response& r) {
         EXPECT_EQ(r.outcome, "down");
         EXPECT_EQ(r.artifacts.size(), 1u);
       }},
      {"step texts", [](Response& r) {
         r.steps = {StepOf(std::string(127, 'n') + "\xc3\xa9", "up", -3, "kept?"), StepOf("", "skipped", 1, "why"),
                    StepOf("", "passed"), StepOf("x", "down", 1, std::string(600, 'e'))};
       },
       20,
       [](const Response& r) {
         ASSERT_EQ(r.steps.size(), 4u);
         EXPECT_EQ(r.steps[0].name, std::string(127, 'n'));
         EXPECT_EQ(r.steps[0].error, "");
         EXPECT_EQ(r.steps[0].ms, 0);
         EXPECT_EQ(r.steps[1].name, "step 2");
         EXPECT_EQ(r.steps[1].error, "");
         EXPECT_EQ(r.steps[2].name, "step 3");
         EXPECT_EQ(r.steps[2].status, "down");
         EXPECT_EQ(r.steps[2].error, "runner reported no status");
         EXPECT_EQ(r.steps[3].error, std::string(512, 'e'));
       }},
      {"unknown outcome without error", [](Response& r) { r.outcome = "passed"; }, 20,
       [](const Response& r) {
         EXPECT_EQ(r.outcome, "error");
         EXPECT_EQ(r.error, "runner reported no outcome");
         EXPECT_TRUE(r.artifacts.empty());
       }},
      {"unknown outcome keeps its error", [](Response& r) {
         r.outcome = "passed";
         r.error = "sandbox died";
       },
       20, [](const Response& r) { EXPECT_EQ(r.error, "sandbox died"); }},
      {"answer error cut, total clipped", [](Response& r) {
         r.error = std::string(700, 'e');
         r.total_ms = -5;
       },
       20,
       [](const Response& r) {
         EXPECT_EQ(r.error.size(), 512u);
         EXPECT_EQ(r.total_ms, 0);
       }},
      {"upper-case run id clears it and the artifacts", [](Response& r) { r.run_id = "bc-0123456789ABCDEF01234567"; },
       20,
       [](const Response& r) {
         EXPECT_EQ(r.run_id, "");
         EXPECT_TRUE(r.artifacts.empty());
       }},
      {"vitals at and past their bounds", [](Response& r) { r.vitals = Vitals{.lcp_ms = 120000, .cls = 100, .inp_ms = -1}; },
       20,
       [](const Response& r) {
         EXPECT_EQ(r.vitals->lcp_ms, 120000);
         EXPECT_EQ(r.vitals->cls, 100);
         EXPECT_EQ(r.vitals->inp_ms, std::nullopt);
       }},
      {"vitals beyond", [](Response& r) {
         r.vitals = Vitals{.lcp_ms = 120000.5, .cls = 100.01, .inp_ms = std::numeric_limits<double>::quiet_NaN()};
       },
       20,
       [](const Response& r) {
         EXPECT_EQ(r.vitals->lcp_ms, std::nullopt);
         EXPECT_EQ(r.vitals->cls, std::nullopt);
         EXPECT_EQ(r.vitals->inp_ms, std::nullopt);
       }},
      {"absent vitals stay absent", [](Response& r) { r.vitals.reset(); }, 20,
       [](const Response& r) { EXPECT_FALSE(r.vitals.has_value()); }},
      {"artifacts: first valid of each kind, in order", [](Response& r) {
         r.artifacts = {{.kind = "screenshot", .bytes = 0, .sha256 = kSha},
                        {.kind = "trace", .bytes = 52428800, .sha256 = kSha},
                        {.kind = "screenshot", .bytes = 7, .sha256 = kSha},
                        {.kind = "screenshot", .bytes = 8, .sha256 = kSha},
                        {.kind = "video", .bytes = 52428801, .sha256 = kSha},
                        {.kind = "video", .bytes = 9, .sha256 = std::string(64, 'A')},
                        {.kind = "video", .bytes = 9, .sha256 = std::string(63, 'a')},
                        {.kind = "har", .bytes = 9, .sha256 = kSha}};
       },
       20,
       [](const Response& r) {
         ASSERT_EQ(r.artifacts.size(), 2u);
         EXPECT_EQ(r.artifacts[0].kind, "trace");
         EXPECT_EQ(r.artifacts[1].kind, "screenshot");
         EXPECT_EQ(r.artifacts[1].bytes, 7);
       }},
      {"a screenshot over 5 MiB", [](Response& r) { r.artifacts[0].bytes = 5242881; }, 20,
       [](const Response& r) { EXPECT_TRUE(r.artifacts.empty()); }},
      {"an error answer carries no artifacts", [](Response& r) { r.outcome = "error"; }, 20,
       [](const Response& r) {
         EXPECT_EQ(r.outcome, "error");
         EXPECT_TRUE(r.artifacts.empty());
         EXPECT_EQ(r.steps.size(), 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = DownAnswer();
    c.change(r);
    r.Normalize(c.max_steps);
    c.check(r);
  }
}

TEST(RunIDTest, Rule) {
  EXPECT_TRUE(ValidRunID(kRunID));
  for (std::string_view bad : {"", "bc-", "bc-0123456789abcdef0123456", "bc-0123456789abcdef012345678",
                               "BC-0123456789abcdef01234567", "bc-0123456789abcdeg01234567",
                               "bc-0123456789ABCDEF01234567", "bc-../../../../../../etc/pw"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidRunID(bad));
  }
}

TEST(ArtifactKindsTest, FilesAndCaps) {
  struct Case {
    std::string_view kind;
    std::optional<std::string_view> file;
    std::int64_t cap;
  };
  const std::vector<Case> cases = {
      {"screenshot", "screenshot.png", 5242880},
      {"video", "video.webm", 52428800},
      {"trace", "trace.zip", 52428800},
      {"har", std::nullopt, 52428800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(ArtifactFile(c.kind), c.file);
    EXPECT_EQ(ArtifactCap(c.kind), c.cap);
  }
}

TEST(WireLineTest, RequestLineHasItsKeysInOrderAndEscapesMarkup) {
  Request r = ValidRequest();
  r.script = "a<b&&c>d";
  auto line = EncodeLine(r);
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  EXPECT_EQ(*line,
            "{\"url\":\"https://shop.example.com/\",\"script\":\"a\\u003cb\\u0026\\u0026c\\u003ed\","
            "\"max_steps\":20,\"timeout_ms\":60000}\n");
  r.env = {{"TOKEN", "s3cr<t"}, {"API", "k"}};
  line = EncodeLine(r);
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr(",\"env\":{\"API\":\"k\",\"TOKEN\":\"s3cr\\u003ct\"}}\n"));
  auto back = DecodeRequest(*line);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->script, "a<b&&c>d");
  EXPECT_EQ(back->env, r.env);
  EXPECT_EQ(back->timeout_ms, 60000);
}

TEST(WireLineTest, ResponseLineLeavesOutWhatIsEmpty) {
  Response bare{.outcome = "up", .total_ms = 5};
  EXPECT_EQ(EncodeLine(bare).value_or(""), "{\"outcome\":\"up\",\"total_ms\":5}\n");
  Response full = DownAnswer();
  full.vitals = Vitals{.lcp_ms = 1200.5, .cls = std::nullopt, .inp_ms = 0};
  EXPECT_EQ(EncodeLine(full).value_or(""),
            "{\"outcome\":\"down\",\"steps\":[{\"name\":\"open\",\"status\":\"up\",\"ms\":10},"
            "{\"name\":\"pay\",\"status\":\"down\",\"ms\":20,\"error\":\"timeout\"}],\"total_ms\":30,"
            "\"run_id\":\"bc-0123456789abcdef01234567\",\"vitals\":{\"lcp_ms\":1200.5,\"cls\":null,\"inp_ms\":0},"
            "\"artifacts\":[{\"kind\":\"screenshot\",\"bytes\":100,\"sha256\":\"" +
                kSha + "\"}]}\n");
  auto back = DecodeResponse(*EncodeLine(full));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->steps.size(), 2u);
  EXPECT_EQ(back->steps[1].error, "timeout");
  EXPECT_EQ(back->vitals->lcp_ms, 1200.5);
  EXPECT_EQ(back->vitals->cls, std::nullopt);
  EXPECT_EQ(back->artifacts.size(), 1u);
}

TEST(WireLineTest, DecodingIgnoresUnknownKeysAndRefusesWrongKinds) {
  auto lenient = DecodeResponse(R"({"outcome":"up","extra":{"x":[1]},"steps":[{"name":"a","status":"up","ms":3,"new":1}],
                                    "total_ms":7,"vitals":null,"error":null})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Text();
  EXPECT_EQ(lenient->steps.size(), 1u);
  EXPECT_FALSE(lenient->vitals.has_value());
  EXPECT_EQ(lenient->total_ms, 7);

  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"outcome":1})", "cannot unmarshal number into Response.outcome of type string"},
      {R"({"total_ms":"5"})", "cannot unmarshal string into Response.total_ms of type int64"},
      {R"({"total_ms":1.5})", "cannot unmarshal number 1.5 into Response.total_ms of type int64"},
      {R"({"steps":{}})", "cannot unmarshal object into Response.steps of type array"},
      {R"({"vitals":{"cls":"low"}})", "cannot unmarshal string into Vitals.cls of type float64"},
      {R"([])", "cannot unmarshal array into Response of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = DecodeResponse(c.json);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.want);
  }
  EXPECT_THAT(DecodeResponse("not json").error().Text(), ::testing::StartsWith("invalid JSON"));
}

// The bound on an answer line holds the worst answer the bounds allow:
// every text at its longest and made of characters the writer escapes.
TEST(WireLineTest, TheWorstLegalAnswerFitsTheLineCap) {
  Response worst{.outcome = "down", .total_ms = std::numeric_limits<std::int64_t>::max(),
                 .error = std::string(kMaxErrorBytes, '<'), .run_id = std::string(kRunID),
                 .vitals = Vitals{.lcp_ms = 119999.99999999999, .cls = 99.99999999999999, .inp_ms = 119999.99999999999}};
  for (std::int64_t i = 0; i < kMaxSteps; ++i) {
    worst.steps.push_back(StepOf(std::string(kMaxStepNameBytes, '&'), "down", std::numeric_limits<std::int64_t>::max(),
                                 std::string(kMaxErrorBytes, '>')));
  }
  for (std::string_view kind : kArtifactKinds) {
    worst.artifacts.push_back({.kind = std::string(kind), .bytes = ArtifactCap(kind), .sha256 = kSha});
  }
  worst.Normalize(kMaxSteps);
  auto line = EncodeLine(worst);
  ASSERT_TRUE(line.has_value());
  EXPECT_GT(line->size(), 80000u);
  EXPECT_LE(line->size(), kWorstAnswerBytes + 1);
  EXPECT_LE(line->size(), kMaxResponseLine);
}

}  // namespace
}  // namespace rarada::browser::wire
