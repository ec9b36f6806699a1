#include "assign/assignment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"

namespace rarada::assign {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kOne =
    R"({"id":"asg_1","addon":"httpcheck","with":{"url":"https://example.test/","env":{"TOKEN":"s3cret"}},)"
    R"("interval":"90s","sample_interval":"1m","timeout":"10s","report":"on_change","down_level":400})";

TEST(Decode, EmptySets) {
  for (std::string_view text : {"[]", "null", " \n[ ]\t", "  null  "}) {
    SCOPED_TRACE(text);
    auto list = Decode(text);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_TRUE(list->empty());
  }
  auto absent = DecodeSet("");
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_TRUE(absent->empty());
}

TEST(Decode, ReadsEveryField) {
  auto list = Decode(fmt::format("[{}]", kOne));
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const Assignment& a = (*list)[0];
  EXPECT_EQ(a.id, "asg_1");
  EXPECT_EQ(a.addon, "httpcheck");
  ASSERT_TRUE(a.with.has_value());
  EXPECT_EQ(a.with->at("url"), base::Value("https://example.test/"));
  EXPECT_TRUE(a.with->at("env").IsMap());
  EXPECT_EQ(a.interval, "90s");
  EXPECT_EQ(a.sample_interval, "1m");
  EXPECT_EQ(a.timeout, "10s");
  EXPECT_EQ(a.report, "on_change");
  EXPECT_EQ(a.down_level, 400);
}

TEST(Decode, NullMembersAreZeroValues) {
  auto list = Decode(R"([{"id":"asg_1","with":null,"report":null,"down_level":null}, null])");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].with.has_value());
  EXPECT_EQ((*list)[0].report, "");
  EXPECT_EQ((*list)[0].down_level, 0);
  EXPECT_EQ((*list)[1], Assignment{});
}

TEST(Decode, RefusesBadInput) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"undeclared key", R"([{"id":"asg_1","foo":1}])", R"(decode assignments: [0]: unknown key "foo")"},
      {"undeclared key in a later element", R"([{"id":"asg_1"},{"env":{}}])",
       R"(decode assignments: [1]: unknown key "env")"},
      {"array followed by a value", "[] []", "decode assignments: trailing data after the array"},
      {"array followed by stray characters", "[]\n x", "decode assignments: trailing data after the array"},
      {"array followed by a bracket", "[{}]]", "decode assignments: trailing data after the array"},
      {"object at the top", R"({"id":"asg_1"})", "decode assignments: want an array of assignments, got object"},
      {"string at the top", R"("asg_1")", "decode assignments: want an array of assignments, got string"},
      {"element not an object", R"([{"id":"asg_1"}, 3])", "decode assignments: [1]: want an object, got number"},
      {"id not a string", R"([{"id":7}])", "decode assignments: [0].id: want a string, got number"},
      {"interval a number", R"([{"interval":60}])", "decode assignments: [0].interval: want a string, got number"},
      {"with a list", R"([{"with":[]}])", "decode assignments: [0].with: want an object, got array"},
      {"with a string", R"([{"with":"x"}])", "decode assignments: [0].with: want an object, got string"},
      {"down_level a fraction", R"([{"down_level":1.5}])",
       "decode assignments: [0].down_level: want an integer, got 1.5"},
      {"down_level beyond int64", R"([{"down_level":1e19}])",
       "decode assignments: [0].down_level: want an integer, got 1e+19"},
      {"down_level a string", R"([{"down_level":"400"}])",
       "decode assignments: [0].down_level: want an integer, got string"},
      {"report a bool", R"([{"report":true}])", "decode assignments: [0].report: want a string, got bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Decode(c.input);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Text(), c.error);
  }
}

TEST(Decode, InvalidJsonCarriesTheReadersMessage) {
  for (std::string_view text : {"", "[", "[{]", "[1,]", "nul", "]", "[\"open"}) {
    SCOPED_TRACE(text);
    auto list = Decode(text);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().Text(), StartsWith("decode assignments: invalid JSON: "));
  }
}

// A set within the answer's byte cap can still hold millions of tiny
// values; the decoder refuses it before it builds them.
TEST(Decode, RefusesASetPastItsBounds) {
  auto repeat = [](std::string_view item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += item;
    }
    return out;
  };
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"as many assignments as allowed", "[" + repeat("null", kMaxAssignments) + "]", ""},
      {"one assignment more", "[" + repeat("{}", kMaxAssignments + 1) + "]",
       "decode assignments: more than 10000 assignments in the set"},
      {"far more, with space", "[ " + repeat("{} ", 10 * kMaxAssignments) + "]",
       "decode assignments: more than 10000 assignments in the set"},
      {"values past the bound", R"([{"with":{"v":[)" + repeat("0", kMaxSetValues) + "]}}]",
       "decode assignments: invalid JSON: more than 500000 values"},
      {"values within the bound", R"([{"with":{"v":[)" + repeat("0", kMaxSetValues - 4) + "]}}]", ""},
      {"nested to the bound", R"([{"with":{"v":)" + nested(kMaxSetDepth - 3) + "}}]", ""},
      {"nested past it", R"([{"with":{"v":)" + nested(kMaxSetDepth - 2) + "}}]",
       "decode assignments: invalid JSON: exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Decode(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(list.has_value()) << list.error().Text();
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().Text(), c.error);
    }
  }
}

TEST(Decode, BracketsInsideStringsDoNotEndTheArray) {
  auto list = Decode(R"([{"id":"asg_]}[","with":{"q":"\"]"}}]  )");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "asg_]}[");
  EXPECT_EQ((*list)[0].with->at("q"), base::Value("\"]"));
}

TEST(Encode, RoundTrips) {
  std::string input = fmt::format(
      R"([{},{{"id":"asg_2","addon":"tcpcheck","with":null,"interval":"1m30s","sample_interval":"0s",)"
      R"("timeout":"2.5s","report":"always","down_level":300}}])",
      kOne);
  auto list = Decode(input);
  ASSERT_TRUE(list) << list.error().Text();
  auto encoded = EncodeAssignments(*list);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  // Every key in the wire order, the null "with" kept as null.
  EXPECT_THAT(*encoded, HasSubstr(R"({"id":"asg_2","addon":"tcpcheck","with":null,"interval":"1m30s",)"
                                  R"("sample_interval":"0s","timeout":"2.5s","report":"always","down_level":300})"));
  auto again = Decode(*encoded);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *list);

  auto empty = EncodeAssignments({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");
}

Assignment Valid() {
  Assignment a;
  a.id = "asg_1";
  a.addon = "httpcheck";
  a.with = base::ValueMap{{"url", base::Value("https://example.test/")}};
  a.interval = "90s";
  a.sample_interval = "1m";
  a.timeout = "10s";
  a.report = "on_breach";
  a.down_level = 300;
  return a;
}

TEST(AssignmentCheck, BuildsTheAssignedCheck) {
  Assignment a = Valid();
  (*a.with)["env"] = base::ValueMap{{"TOKEN", base::Value("s3cret")}, {"USER", base::Value("bob")}};
  const Assignment before = a;

  auto check = a.Check();
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(check->id, "asg_1");
  EXPECT_EQ(check->addon, "httpcheck");
  EXPECT_EQ(check->interval, 90s);
  EXPECT_EQ(check->sample_interval, 60s);
  EXPECT_EQ(check->timeout, 10s);
  EXPECT_EQ(check->report, "on_breach");
  EXPECT_EQ(check->down_level, 300);
  EXPECT_TRUE(check->assigned);
  EXPECT_EQ(check->with, (base::ValueMap{{"url", base::Value("https://example.test/")}}));
  EXPECT_EQ(check->env, addon::Env(std::map<std::string, std::string>{{"TOKEN", "s3cret"}, {"USER", "bob"}}));
  // The secrets leave the check's parameters, not the assignment's own.
  EXPECT_EQ(a, before);
}

TEST(AssignmentCheck, WithoutEnvOrWith) {
  Assignment a = Valid();
  auto check = a.Check();
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_TRUE(check->env.empty());
  EXPECT_EQ(check->with, *a.with);

  a.with.reset();
  check = a.Check();
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_TRUE(check->with.empty());

  a.with = base::ValueMap{{"env", base::ValueMap{}}};
  check = a.Check();
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_TRUE(check->env.empty());
  EXPECT_TRUE(check->with.empty());

  // No defaults here: a zero duration and an empty report stay.
  a.interval = "0";
  a.report = "";
  a.down_level = 0;
  check = a.Check();
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(check->interval, 0s);
  EXPECT_EQ(check->report, "");
  EXPECT_EQ(check->down_level, 0);
}

TEST(AssignmentCheck, Refuses) {
  struct Case {
    std::string name;
    void (*change)(Assignment&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upper-case prefix", [](Assignment& a) { a.id = "ASG_1"; }, "assignment id \"ASG_1\": want a asg_\u2026 id"},
      {"other prefix", [](Assignment& a) { a.id = "job_1"; }, "assignment id \"job_1\": want a asg_\u2026 id"},
      {"empty id", [](Assignment& a) { a.id = ""; }, "assignment id \"\": want a asg_\u2026 id"},
      {"id checked before durations",
       [](Assignment& a) {
         a.id = "x";
         a.interval = "";
       },
       "assignment id \"x\": want a asg_\u2026 id"},
      {"no interval", [](Assignment& a) { a.interval = ""; }, "assignment asg_1: interval: required"},
      {"no sample_interval", [](Assignment& a) { a.sample_interval = ""; },
       "assignment asg_1: sample_interval: required"},
      {"no timeout", [](Assignment& a) { a.timeout = ""; }, "assignment asg_1: timeout: required"},
      {"interval before timeout",
       [](Assignment& a) {
         a.timeout = "";
         a.interval = "soon";
       },
       "assignment asg_1: interval: time: invalid duration \"soon\""},
      {"bare number", [](Assignment& a) { a.timeout = "10"; },
       "assignment asg_1: timeout: time: missing unit in duration \"10\""},
      {"env a string", [](Assignment& a) { (*a.with)["env"] = "TOKEN=x"; },
       "assignment asg_1: with.env: want an object of strings"},
      {"env null", [](Assignment& a) { (*a.with)["env"] = nullptr; },
       "assignment asg_1: with.env: want an object of strings"},
      {"env member a number", [](Assignment& a) { (*a.with)["env"] = base::ValueMap{{"A", 1.0}}; },
       "assignment asg_1: with.env.A: want a string"},
      {"durations before env",
       [](Assignment& a) {
         (*a.with)["env"] = nullptr;
         a.sample_interval = "";
       },
       "assignment asg_1: sample_interval: required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assignment a = Valid();
    c.change(a);
    auto check = a.Check();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().Text(), c.error);
  }
  Assignment bare = Valid();
  bare.id = "asg_";
  EXPECT_TRUE(bare.Check());
}

TEST(FromCheck, DescribesTheCheckWithoutItsSecrets) {
  config::Check check;
  check.id = "asg_9";
  check.addon = "httpcheck";
  check.interval = 90s;
  check.sample_interval = 1500ms;
  check.timeout = 0s;
  check.report = "always";
  check.down_level = 400;
  check.env = addon::Env(std::map<std::string, std::string>{{"TOKEN", "s3cret"}});
  check.assigned = true;

  Assignment a = FromCheck(check);
  EXPECT_EQ(a.id, "asg_9");
  EXPECT_EQ(a.addon, "httpcheck");
  EXPECT_EQ(a.interval, "90s");
  EXPECT_EQ(a.sample_interval, "1.5s");
  EXPECT_EQ(a.timeout, "0s");
  EXPECT_EQ(a.report, "always");
  EXPECT_EQ(a.down_level, 400);
  ASSERT_TRUE(a.with.has_value());
  EXPECT_TRUE(a.with->empty());

  auto text = EncodeAssignments({a});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"("with":{})"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("TOKEN")));
}

TEST(FormatAssignmentDuration, WholeSecondsStayInSeconds) {
  const std::vector<std::pair<base::Duration, std::string>> cases = {
      {0s, "0s"},         {60s, "60s"},         {3600s, "3600s"},    {-5s, "-5s"},
      {1500ms, "1.5s"},   {90500ms, "1m30.5s"}, {3600500ms, "1h0m0.5s"},
      {500ms, "500ms"},   {1500us, "1.5ms"},    {250us, "250\u00b5s"}, {10ns, "10ns"},
  };
  for (const auto& [d, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FormatAssignmentDuration(d), text);
  }
}

}  // namespace
}  // namespace rarada::assign
