#include "sensor/servicewatch/restart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::sensor::servicewatch {
namespace {

using namespace std::chrono_literals;

const observe::Time kStart = observe::Time::FromWall(base::WallTime(std::chrono::seconds(1704164645)));

struct Step {
  base::Duration at;  // after kStart
  std::uint32_t counter;
  RestartOutcome want;
  std::size_t kept;  // timestamps after the update
};

void Replay(RestartState& tracker, const std::vector<Step>& steps, std::int64_t threshold = 3,
         base::Duration window = 5min) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(tracker.Update(kStart.Add(steps[i].at), steps[i].counter, threshold, window), steps[i].want);
    EXPECT_EQ(tracker.timestamps.size(), steps[i].kept);
    EXPECT_EQ(tracker.last_counter, steps[i].counter);
  }
}

TEST(RestartStateTest, EntersAfterThresholdRestartsAndRecoversOnceTheWindowHasNoneLeft) {
  RestartState tracker;
  Replay(tracker, {
                   {1min, 1, RestartOutcome::kNone, 1},
                   {2min, 2, RestartOutcome::kNone, 2},
                   {3min, 3, RestartOutcome::kEntered, 3},
                   {4min, 3, RestartOutcome::kNone, 3},
                   {4min, 4, RestartOutcome::kNone, 3},  // already alerting: no second entry
                   // Exactly one window after the last counted restart it still counts.
                   {9min, 4, RestartOutcome::kNone, 1},
                   {9min + 1ns, 4, RestartOutcome::kRecovered, 0},
                   {10min, 4, RestartOutcome::kNone, 0},
               });
  EXPECT_FALSE(tracker.alerting);
}

TEST(RestartStateTest, CounterJumpsAndResets) {
  RestartState jump{.last_counter = 4, .timestamps = {}, .alerting = false};
  Replay(jump, {{1min, 14, RestartOutcome::kEntered, 3}});

  RestartState reset{.last_counter = 5, .timestamps = {}, .alerting = false};
  Replay(reset, {{1min, 0, RestartOutcome::kNone, 0}, {2min, 1, RestartOutcome::kNone, 1}});
}

TEST(RestartStateTest, AZeroTimeOrBadBoundsChangeNothing) {
  RestartState tracker{.last_counter = 1, .timestamps = {kStart}, .alerting = false};
  const RestartState before = tracker;
  EXPECT_EQ(tracker.Update(observe::Time{}, 9, 3, 5min), RestartOutcome::kNone);
  EXPECT_EQ(tracker.Update(kStart, 9, 0, 5min), RestartOutcome::kNone);
  EXPECT_EQ(tracker.Update(kStart, 9, 3, 0s), RestartOutcome::kNone);
  EXPECT_EQ(tracker, before);
  // A stored timestamp later than now (the clock was set back) is dropped.
  EXPECT_EQ(tracker.Update(kStart.Add(-1min), 1, 3, 5min), RestartOutcome::kNone);
  EXPECT_TRUE(tracker.timestamps.empty());
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
