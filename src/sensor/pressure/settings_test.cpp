#include "sensor/pressure/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::sensor::pressure {
namespace {

using namespace std::chrono_literals;

base::ValueMap Entry(std::string resource, std::string stall_class, base::Value stall, base::Value window) {
  return {{"resource", std::move(resource)}, {"stall_class", std::move(stall_class)}, {"stall", std::move(stall)},
          {"window", std::move(window)}};
}
base::ValueMap With(base::ValueMap entry, const std::string& key, base::Value v) {
  entry[key] = std::move(v);
  return entry;
}
base::ValueMap Of(base::ValueList entries) { return {{"thresholds", std::move(entries)}}; }

const base::ValueMap kMemorySome = Entry("memory", "some", "150ms", "2s");

TEST(DecodeThresholdsTest, RefusesEachProblemWithItsOwnText) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string want;
  };
  const base::ValueList seven(7, base::Value(kMemorySome));
  const std::vector<Case> cases = {
      {"no thresholds", {}, "param thresholds: want 1 through 6 entries"},
      {"empty list", Of({}), "param thresholds: want 1 through 6 entries"},
      {"seven entries", Of(seven), "param thresholds: want 1 through 6 entries"},
      {"not a list", {{"thresholds", "memory"}}, "param thresholds: want 1 through 6 entries"},
      {"unknown top key", {{"thresholds", base::ValueList{kMemorySome}}, {"extra", 1}}, "unknown param(s): extra"},
      {"entry not an object", Of({kMemorySome, "memory"}), "threshold 1: want object"},
      {"unknown entry key", Of({With(kMemorySome, "level", 3)}), "threshold 0: unknown param(s): level"},
      {"missing stall", Of({base::ValueMap{{"resource", "io"}, {"stall_class", "some"}, {"window", "2s"}}}),
       "threshold 0 stall: required duration"},
      {"stall not a duration", Of({Entry("io", "some", "soon", "2s")}), "threshold 0 stall: required duration"},
      {"missing window", Of({base::ValueMap{{"resource", "io"}, {"stall_class", "some"}, {"stall", "1s"}}}),
       "threshold 0 window: required duration"},
      {"bad recovery text", Of({With(kMemorySome, "recovery_window", "later")}),
       "param recovery_window: time: invalid duration \"later\""},
      {"invalid resource", Of({Entry("disk", "some", "1s", "2s")}), "threshold 0: invalid resource"},
      {"resource not a text", Of({Entry("memory", "some", "1s", "2s"), With(kMemorySome, "resource", 5)}),
       "threshold 1: invalid resource"},
      {"invalid class", Of({Entry("io", "most", "1s", "2s")}), "threshold 0: invalid stall_class"},
      {"cpu full", Of({Entry("cpu", "full", "1s", "2s")}), "threshold 0: cpu full is undefined"},
      {"window 3s", Of({kMemorySome, Entry("io", "some", "1s", "3s")}), "threshold 1: timing outside supported bounds"},
      {"window 12s", Of({Entry("io", "some", "1s", "12s")}), "threshold 0: timing outside supported bounds"},
      {"window equal to stall", Of({Entry("io", "some", "2s", "2s")}), "threshold 0: timing outside supported bounds"},
      {"stall below 1ms", Of({Entry("io", "some", "999us", "2s")}), "threshold 0: timing outside supported bounds"},
      {"recovery below 1s", Of({With(kMemorySome, "recovery_window", "999ms")}),
       "threshold 0: timing outside supported bounds"},
      {"recovery above 1h", Of({With(kMemorySome, "recovery_window", "1h0m1s")}),
       "threshold 0: timing outside supported bounds"},
      {"negative repeat", Of({With(kMemorySome, "repeat_interval", "-1s")}),
       "threshold 0: timing outside supported bounds"},
      {"duplicate", Of({kMemorySome, kMemorySome}), "threshold 1: duplicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeThresholds(c.params);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.want);
  }
}

TEST(DecodeThresholdsTest, AcceptsTheBoundsAndKeepsConfigurationOrder) {
  auto decoded = DecodeThresholds(Of({
      Entry("memory", "some", "1ms", "2s"),
      With(Entry("memory", "full", 500, "10s"), "recovery_window", "1s"),
      With(With(Entry("io", "full", "1s", 4000), "recovery_window", "1h"), "repeat_interval", "30s"),
      Entry("cpu", "some", "100ms", "6s"),
  }));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  ASSERT_EQ(decoded->size(), 4u);
  const Threshold& first = (*decoded)[0];
  EXPECT_EQ(first.Key(), "memory:some");
  EXPECT_EQ(first.stall, 1ms);
  EXPECT_EQ(first.window, 2s);
  EXPECT_EQ(first.recovery, 10s);
  EXPECT_EQ(first.repeat, 0s);
  EXPECT_EQ((*decoded)[1].Key(), "memory:full");
  EXPECT_EQ((*decoded)[1].stall, 500ms);  // a number is milliseconds
  EXPECT_EQ((*decoded)[1].recovery, 1s);
  EXPECT_EQ((*decoded)[2].window, 4s);
  EXPECT_EQ((*decoded)[2].recovery, 1h);
  EXPECT_EQ((*decoded)[2].repeat, 30s);
  EXPECT_EQ((*decoded)[3].Key(), "cpu:some");
}

}  // namespace
}  // namespace rarada::sensor::pressure
