#include "sensor/servicewatch/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::sensor::servicewatch {
namespace {

using namespace std::chrono_literals;

base::ValueList Names(int n) {
  base::ValueList list;
  for (int i = 0; i < n; ++i) list.emplace_back("u" + std::to_string(i) + ".service");
  return list;
}

TEST(ServicewatchSettingsTest, DefaultsSortedNamesAndTheStateFile) {
  auto s = DecodeSettings(Config{"svc", {{"units", base::ValueList{"web.service", "api@1.service"}}}, "/state/sw"});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->id, "svc");
  EXPECT_EQ(s->units, (std::vector<std::string>{"api@1.service", "web.service"}));
  EXPECT_EQ(s->settle, 250ms);
  EXPECT_EQ(s->reconcile, 5min);
  EXPECT_EQ(s->restart_threshold, 3);
  EXPECT_EQ(s->restart_window, 5min);
  EXPECT_EQ(s->state_path, "/state/sw/units.json");

  auto set = DecodeSettings(Config{"svc",
                                   {{"units", "a.service"},
                                    {"settle", "10ms"},
                                    {"reconcile_every", "24h"},
                                    {"restart_threshold", 100},
                                    {"restart_window", "1h"}},
                                   "/s"});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->settle, 10ms);
  EXPECT_EQ(set->reconcile, 24h);
  EXPECT_EQ(set->restart_threshold, 100);
  EXPECT_EQ(set->restart_window, 1h);
}

TEST(ServicewatchSettingsTest, TheFirstProblemIsReported) {
  struct Case {
    std::string label;
    std::string id;
    base::ValueMap params;
    std::string want;
  };
  const base::Value one = base::ValueList{"a.service"};
  const std::vector<Case> cases = {
      {"unknown key before the id", "", {{"units", one}, {"paths", "/"}}, "unknown param(s): paths"},
      {"empty id", "", {{"units", one}}, "sensor id is required"},
      {"no units", "s", {}, "param units: select 1 through 128 services"},
      {"empty list", "s", {{"units", base::ValueList{}}}, "param units: select 1 through 128 services"},
      {"129 units", "s", {{"units", Names(129)}}, "param units: select 1 through 128 services"},
      {"not a service", "s", {{"units", base::ValueList{"a.socket"}}},
       "param units: invalid or unsupported unit \"a.socket\""},
      {"a glob", "s", {{"units", base::ValueList{"a*.service"}}},
       "param units: invalid or unsupported unit \"a*.service\""},
      {"repeated", "s", {{"units", base::ValueList{"b.service", "a.service", "b.service"}}},
       "param units: duplicate \"b.service\""},
      {"settle 9ms", "s", {{"units", one}, {"settle", "9ms"}}, "param settle: want 10ms through 10s"},
      {"reconcile 25h", "s", {{"units", one}, {"reconcile_every", "25h"}},
       "param reconcile_every: want 1s through 24h"},
      {"threshold 0", "s", {{"units", one}, {"restart_threshold", 0}}, "param restart_threshold: want 1 through 100"},
      {"threshold 101", "s", {{"units", one}, {"restart_threshold", 101}},
       "param restart_threshold: want 1 through 100"},
      {"window 61m", "s", {{"units", one}, {"restart_window", "61m"}}, "param restart_window: want 1s through 1h"},
      {"settle and window both out", "s", {{"units", one}, {"settle", "11s"}, {"restart_window", "2h"}},
       "param settle: want 10ms through 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = DecodeSettings(Config{c.id, c.params, ""});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
  }
  EXPECT_TRUE(DecodeSettings(Config{"s", {{"units", Names(128)}}, ""}).has_value());
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
