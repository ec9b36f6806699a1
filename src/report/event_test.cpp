#include "report/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/format.h"

namespace rarada::report {
namespace {

TEST(EventJsonTest, GoldenBytes) {
  struct Case {
    std::string name;
    Event event;
    std::string want;
  };
  Event full;
  full.message = "tcpcheck failed: check web (connection refused)";
  full.level = 500;
  full.keys = {{"check_id", "web"},     {"connect_ms", 12.5}, {"count", 3.0},
               {"detail", "connection refused"}, {"note", "a<b & \"c\""}, {"huge", 1e21}};
  full.tags = {"addon:tcpcheck", "check:web", "status:down"};
  full.assignment_id = "as-1";
  full.browser = R"({"run_id": "r1",
    "steps": [1, 2.5]})";
  full.trigger = "rerun";

  Event observation;
  observation.message = "port 22 opened";
  observation.level = 300;
  observation.keys = {{"b", true},
                      {"i", std::int64_t{7}},
                      {"l", base::ValueList{1.0, "x"}},
                      {"m", base::ValueMap{{"z", 1.0}, {"a", 2.0}}},
                      {"n", nullptr}};

  Event only_trigger;
  only_trigger.message = "m";
  only_trigger.trigger = "rerun";

  std::vector<Case> cases = {
      {"every field",
       full,
       R"js({"message":"tcpcheck failed: check web (connection refused)","level":500,)js"
       R"("keys":{"check_id":"web","connect_ms":12.5,"count":3,"detail":"connection refused",)"
       R"("huge":1e+21,"note":"a\u003cb \u0026 \"c\""},)"
       R"("tags":["addon:tcpcheck","check:web","status:down"],"assignment_id":"as-1",)"
       R"("browser":{"run_id":"r1","steps":[1,2.5]},"trigger":"rerun"})"},
      {"empty event keeps message and level", Event{}, R"({"message":"","level":0})"},
      {"value kinds in keys",
       observation,
       R"({"message":"port 22 opened","level":300,)"
       R"("keys":{"b":true,"i":7,"l":[1,"x"],"m":{"a":2,"z":1},"n":null}})"},
      {"empty fields between are left out", only_trigger, R"({"message":"m","level":0,"trigger":"rerun"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = ToJson(c.event);
    ASSERT_TRUE(json.has_value()) << json.error().Text();
    EXPECT_EQ(*json, c.want);
    auto encoded = Encode(c.event);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.want);
  }
}

TEST(EventJsonTest, NonFiniteNumberFailsTheWholeEvent) {
  struct Case {
    double value;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Event event;
    event.message = "hostmetrics ok: check host";
    event.keys = {{"load", c.value}};
    auto json = ToJson(event);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().Text(), c.want);
    auto encoded = Encode(event);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().Text(), "encode event: " + c.want);
  }
}

TEST(ValidateTest, LimitsInOrder) {
  auto keys = [](int n) {
    base::ValueMap m;
    for (int i = 0; i < n; ++i) m.emplace(fmt::format("k{:03}", i), 1.0);
    return m;
  };
  auto tags = [](int n) {
    std::vector<std::string> t;
    for (int i = 0; i < n; ++i) t.push_back(fmt::format("t:{:02}", i));
    return t;
  };
  struct Case {
    std::string name;
    Event event;
    std::string want;  // empty: valid
  };
  std::vector<Case> cases = {
      {"plain", Event{.message = "m", .level = 200}, ""},
      {"level zero", Event{.message = "m"}, ""},
      {"empty message", Event{.message = ""}, "event message: required"},
      {"blank message", Event{.message = " \t\n\u2003"}, "event message: required"},
      {"message at limit", Event{.message = std::string(65536, 'a')}, ""},
      {"message over limit", Event{.message = std::string(65537, 'a')},
       "event message: 65537 bytes, limit 65536"},
      {"keys and tags at limit", Event{.message = "m", .keys = keys(128), .tags = tags(64)}, ""},
      {"keys over limit", Event{.message = "m", .keys = keys(129), .tags = tags(64)},
       "event keys: 129, limit 128"},
      {"tags over limit", Event{.message = "m", .keys = keys(128), .tags = tags(65)},
       "event tags: 65, limit 64"},
      {"negative level", Event{.message = "m", .level = -1}, "event level: -1, want zero or more"},
      {"message first", Event{.message = " ", .level = -1, .keys = keys(129)}, "event message: required"},
      {"keys before tags and level", Event{.message = "m", .level = -1, .keys = keys(129), .tags = tags(65)},
       "event keys: 129, limit 128"},
      {"tags before level", Event{.message = "m", .level = -1, .tags = tags(65)}, "event tags: 65, limit 64"},
      {"unchecked fields", Event{.message = "m", .assignment_id = " ", .browser = "not json", .trigger = "x"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Validate(c.event);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace rarada::report
