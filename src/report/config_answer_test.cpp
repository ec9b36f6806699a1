#include "report/config_answer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace rarada::report {
namespace {

std::string Repeat(std::string_view item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

TEST(ParseVersion, TakesTextNumbersAsWrittenAndNull) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("v12")", "v12"}, {"12", "12"},  {" 1.5e3 ", "1.5e3"},        {"-0", "-0"},
      {"null", ""},        {R"("")", ""}, {R"("a\u00e9")", "a\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto version = ParseVersion(c.json);
    ASSERT_TRUE(version.has_value()) << version.error().Text();
    EXPECT_EQ(*version, c.want);
  }
  for (std::string bad : {"{}", "[]", "true"}) {
    SCOPED_TRACE(bad);
    auto version = ParseVersion(bad);
    ASSERT_FALSE(version.has_value());
    EXPECT_TRUE(version.error().Text().starts_with("version: want a string or a number: ")) << version.error().Text();
  }
}

TEST(DecodeAgentConfig, ReadsEveryKeyAndIgnoresOthers) {
  auto answer = DecodeAgentConfig(R"({"version": 12, "changed": true, "assignments": [ {"id":"asg_1"} ],
      "reruns": ["asg_1", "asg_2"], "park_s": 5, "extra": {"nested": [1, "}"]},
      "uploads": [{"id": "0123456789abcdef0123456789abcdef", "run_id": "bc-1", "kind": "trace", "size": 3}]})");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->version, "12");
  EXPECT_TRUE(answer->changed);
  EXPECT_EQ(answer->assignments, R"([ {"id":"asg_1"} ])");
  EXPECT_EQ(answer->reruns, (std::vector<std::string>{"asg_1", "asg_2"}));
  EXPECT_EQ(answer->park_s, 5);
  ASSERT_EQ(answer->uploads.size(), 1u);
  EXPECT_EQ(answer->uploads[0], (Upload{"0123456789abcdef0123456789abcdef", "bc-1", "trace"}));
}

TEST(DecodeAgentConfig, EdgesOfTheAnswer) {
  struct Case {
    std::string name;
    std::string body;
    AgentConfig want;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"null body", " null ", {}},
      {"null version", R"({"version": null, "changed": null, "park_s": null, "reruns": null})", {}},
      {"empty set",
       R"({"version":"v1","changed":true,"assignments":[]})",
       {.version = "v1", .changed = true, .assignments = "[]"}},
      {"null set kept raw", R"({"assignments":null})", {.assignments = "null"}},
      {"last of a repeated key", R"({"version":"a","version":"b"})", {.version = "b"}},
      {"escaped key", R"({"\u0076ersion":"v"})", {.version = "v"}},
      {"string with braces and quotes", R"({"x":"}\"{","version":"v"})", {.version = "v"}},
      {"park_s clamped to an hour", R"({"park_s": 86400})", {.park_s = kMaxParkSeconds}},
      {"park_s past int64 saturates", R"({"park_s": 99999999999999999999999})", {.park_s = kMaxParkSeconds}},
      {"negative park_s kept", R"({"park_s": -3})", {.park_s = -3}},
      {"huge negative park_s",
       R"({"park_s": -99999999999999999999999})",
       {.park_s = std::numeric_limits<std::int64_t>::min()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = DecodeAgentConfig(c.body);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(*answer, c.want);
  }
}

TEST(DecodeAgentConfig, RefusesWhatDoesNotDecode) {
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON"},
      {R"({"version": 1)", "invalid JSON"},
      {"{} {}", "invalid JSON"},
      {"[]", "want an object, got array"},
      {R"({"version": {}})", "version: want a string or a number: "},
      {R"({"changed": "yes"})", "changed: want a bool, got string"},
      {R"({"park_s": 1.5})", "park_s: want an integer, got 1.5"},
      {R"({"reruns": "asg_1"})", "reruns: want an array of strings, got string"},
      {R"({"reruns": [1]})", "reruns: want an array of strings"},
      {R"({"uploads": [{"id": 7}]})", "uploads: want an array of objects"},
      // Refused as they are parsed, never built whole.
      {R"({"version": {"a": [1, 2]}})", "version: want a string or a number: invalid JSON: more than 1 values"},
      {R"({"reruns": [)" + Repeat(R"("asg_1")", kMaxReruns + 1) + "]}", "reruns: more than 10000 ids"},
      {R"({"reruns": [)" + Repeat(R"("asg_1")", kMaxReruns * 3) + "]}", "reruns: invalid JSON: more than 10002 values"},
      {R"({"uploads": [)" + Repeat("{}", kMaxUploads + 1) + "]}", "uploads: more than 10000 uploads"},
      {R"({"uploads": [)" + Repeat(R"({"id":"x"})", kMaxUploads * 5) + "]}", "uploads: invalid JSON: more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = DecodeAgentConfig(c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().Text().starts_with(c.want_prefix)) << answer.error().Text();
  }
}

TEST(ValidUploadID, ThirtyTwoLowerHexDigits) {
  EXPECT_TRUE(ValidUploadID("0123456789abcdef0123456789abcdef"));
  for (std::string bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "", "../../../../../../../../etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidUploadID(bad));
  }
}

}  // namespace
}  // namespace rarada::report
