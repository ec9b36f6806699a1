#include "sensor/nftwatch/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rarada::sensor::nftwatch {
namespace {

using namespace std::chrono_literals;

TEST(DecodeSettingsTest, DefaultsAndBounds) {
  auto defaults = DecodeSettings(Config{"fw", {}, "/state/nftwatch/fw"});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->id, "fw");
  EXPECT_EQ(defaults->netns, "host");
  EXPECT_EQ(defaults->settle, 250ms);
  EXPECT_EQ(defaults->reconcile, 5min);
  EXPECT_FALSE(defaults->include_counters);
  EXPECT_EQ(defaults->state_dir, "/state/nftwatch/fw");

  struct Case {
    base::ValueMap with;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"netns", ""}}, ""},
      {{{"netns", "host"}, {"settle", "10ms"}, {"reconcile", "1s"}, {"include_counters", true}}, ""},
      {{{"settle", "10s"}, {"reconcile", "24h"}}, ""},
      {{{"netns", "blue"}}, "param netns: \"blue\", only host is supported"},
      {{{"settle", "9ms"}}, "param settle: want 10ms through 10s"},
      {{{"settle", "11s"}}, "param settle: want 10ms through 10s"},
      {{{"reconcile", "999ms"}}, "param reconcile: want 1s through 24h"},
      {{{"reconcile", "25h"}}, "param reconcile: want 1s through 24h"},
      {{{"settle", "9ms"}, {"reconcile", "25h"}}, "param settle: want 10ms through 10s"},
      {{{"include_counters", "yes"}}, "param include_counters: "},
      {{{"paths", "x"}}, "paths"},
  };
  for (const Case& c : cases) {
    auto got = DecodeSettings(Config{"fw", c.with, ""});
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error));
    }
  }
  auto full = DecodeSettings(Config{"fw", {{"settle", "10ms"}, {"include_counters", true}}, ""});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->settle, 10ms);
  EXPECT_TRUE(full->include_counters);
}

}  // namespace
}  // namespace rarada::sensor::nftwatch
