#include "sensor/pressure/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fake_clock.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_dir.h"

namespace rarada::sensor::pressure {
namespace {

using namespace std::chrono_literals;

using testing::RecordingEmitter;

// "resource-pressure memory:some triggered 1.5" or "sensor-health 3".
std::string Brief(const Observation& o) {
  auto text = [&](const char* k) { return o.keys.at(k).AsString(); };
  if (o.kind == "sensor-health") return fmt::format("sensor-health {}", o.keys.at("losses").AsInt());
  return fmt::format("{} {}:{} {} {} {}", o.kind, text("resource"), text("stall_class"), text("state"), sensor::StatusText(o.status),
                     o.keys.at("avg10_pct").AsFloat());
}

class FakeSource final : public Source {
 public:
  explicit FakeSource(base::Chan<Notification> notify) : notify_(std::move(notify)) {}
  base::Expected<void> Close() override {
    notify_.Close();
    return {};
  }
  base::Chan<Notification> Notifications() const override { return notify_; }

 private:
  base::Chan<Notification> notify_;
};

Notification Trigger(std::string key, double avg10, std::uint64_t loss = 0) {
  const std::size_t colon = key.find(':');
  Sample sample{.resource = key.substr(0, colon),
                .stall_class = key.substr(colon + 1),
                .avg10 = avg10,
                .avg60 = 0,
                .avg300 = 0,
                .total = 7};
  Notification n = Notification::Reading(std::move(key), sample);
  n.loss = loss;
  return n;
}

Config MakeConfig(base::ValueMap params) {
  Config c;
  c.id = "psi";
  c.params = std::move(params);
  return c;
}

base::ValueMap Params(std::vector<base::ValueMap> entries) {
  base::ValueList list(entries.begin(), entries.end());
  return {{"thresholds", std::move(list)}};
}

// The loop's answer to a notification for no threshold.
bool IsMarker(const Observation& o) { return o.kind == "sensor-health" && o.keys.at("losses").AsInt() == 0; }

// One configured watcher over a fake source, running on a fake clock.
class WatcherTest : public ::testing::Test {
 protected:
  void Start(base::ValueMap params) {
    Watcher registered(
        [this](const base::Context&, const std::vector<Threshold>&) -> base::Expected<std::unique_ptr<Source>> {
          return std::unique_ptr<Source>(new FakeSource(notify_));
        },
        {}, clock_);
    auto made = registered.Configure(MakeConfig(std::move(params)));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    sensor_ = *made;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] { result_ = sensor_->Run(ctx, emitter_); });
    // The ticker is armed once the loop runs.
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Send(Notification n) { ASSERT_TRUE(notify_.Send(base::Background(), std::move(n)).has_value()); }
  // Everything sent and every tick due before this call has been handled,
  // at the clock's present time,
  // once it returns: a notification for no threshold is a marker the loop
  // answers, and the loop takes a due tick before any notification.
  void Sync() {
    const int want = ++marks_;
    Send(Notification::Failure("marker", {}));
    ASSERT_TRUE(emitter_.WaitUntil([&](const std::vector<Observation>& seen) {
      return std::count_if(seen.begin(), seen.end(), IsMarker) >= want;
    }));
  }
  // Moves the clock one second at a time, letting the loop see each tick.
  void Pass(base::Duration d) {
    for (base::Duration moved = 0s; moved < d; moved += 1s) {
      clock_.Advance(1s);
      Sync();
    }
  }
  // The observations without the markers' answers.
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (const Observation& o : emitter_.Seen()) {
      if (IsMarker(o)) continue;
      out.push_back(Brief(o));
    }
    return out;
  }

  base::FakeClock clock_;
  base::Chan<Notification> notify_{32};
  RecordingEmitter emitter_;
  std::shared_ptr<Sensor> sensor_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  base::Expected<void> result_;
  int marks_ = 0;
};

const base::ValueMap kMemory{{"resource", "memory"}, {"stall_class", "some"}, {"stall", "100ms"}, {"window", "2s"}};

TEST_F(WatcherTest, AThresholdThatKeepsFiringIsReportedOnceAndRecoversAfterItsWindowOfSilence) {
  Start(Params({kMemory}));
  for (int i = 0; i < 5; ++i) {
    Send(Trigger("memory:some", 1.0 + i));
    Sync();
    Pass(2s);
  }
  EXPECT_EQ(Seen(), (std::vector<std::string>{"resource-pressure memory:some triggered degraded 1"}));
  // The recovery window counts from the last trigger, 2 s ago now.
  Pass(7s);
  EXPECT_EQ(Seen().size(), 1u);
  Pass(1s);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"resource-pressure memory:some triggered degraded 1",
                                              "resource-pressure memory:some recovered up 5"}));
  // A new crossing after recovery is a new episode.
  Send(Trigger("memory:some", 9));
  Sync();
  EXPECT_EQ(Seen().back(), "resource-pressure memory:some triggered degraded 9");
}

TEST_F(WatcherTest, RepeatedTriggersAreReportedNoCloserThanTheRepeatInterval) {
  base::ValueMap entry = kMemory;
  entry["repeat_interval"] = "30s";
  Start(Params({entry}));
  std::vector<int> reported_at;
  for (int t = 0; t <= 64; t += 2) {
    const std::size_t before = Seen().size();
    Send(Trigger("memory:some", t));
    Sync();
    if (Seen().size() > before) reported_at.push_back(t);
    Pass(2s);
  }
  EXPECT_EQ(reported_at, (std::vector<int>{0, 30, 60}));
}

TEST_F(WatcherTest, LossesAreReportedAndACrossingThatCarriesThemStillCounts) {
  Start(Params({kMemory}));
  Send(Trigger("memory:some", 4, 3));
  Notification failed = Notification::Failure("memory:some", base::Error::New("PSI poll error"));
  failed.loss = 2;
  Send(failed);
  Sync();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"sensor-health 3", "resource-pressure memory:some triggered degraded 4",
                                              "sensor-health 2"}));
  const Observation health = emitter_.Seen().front();
  EXPECT_EQ(sensor::StatusText(health.status), "degraded");
  EXPECT_EQ(health.message, "Linux pressure visibility degraded");
  EXPECT_EQ(health.keys.at("reason").AsString(), "source-loss");
}

TEST_F(WatcherTest, ATriggeredObservationCarriesTheThresholdAndItsSample) {
  Start(Params({kMemory}));
  Send(Trigger("memory:some", 2.25));
  Sync();
  const Observation o = emitter_.Seen().front();
  EXPECT_EQ(o.message, "Linux resource pressure threshold changed");
  EXPECT_EQ(o.keys, (base::ValueMap{{"resource", "memory"},
                                    {"stall_class", "some"},
                                    {"state", "triggered"},
                                    {"stall_us", std::int64_t{100000}},
                                    {"window_us", std::int64_t{2000000}},
                                    {"avg10_pct", 2.25},
                                    {"total_stall_us", std::int64_t{7}}}));
}

TEST_F(WatcherTest, AClosedNotificationStreamEndsTheRun) {
  Start(Params({kMemory}));
  notify_.Close();
  thread_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().Text(), "PSI notification stream closed");
}

TEST(PressureWatcherTest, TheRegisteredWatcherValidatesButDoesNotRun) {
  Watcher registered(OpenPlatformSource, {});
  EXPECT_EQ(registered.Name(), "pressure");
  EXPECT_TRUE(registered.Describe().stateful);
  RecordingEmitter emitter;
  auto ran = registered.Run(base::Background(), emitter);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "pressure must be configured");
  auto invalid = registered.Validate(MakeConfig({}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "param thresholds: want 1 through 6 entries");
  EXPECT_TRUE(registered.Validate(MakeConfig(Params({kMemory}))).has_value());
}

TEST(PressureWatcherTest, AHostWithoutPressureFilesRefusesEveryEntry) {
  testing::TempDir dir;
  for (const char* name : {"cpu", "memory"}) std::ofstream(dir.path() + "/" + name) << "";
  const base::Error unsupported = PlatformError(dir.path() + "/");
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported.Text(),
            fmt::format("Linux PSI unavailable: stat {}/io: No such file or directory", dir.path()));
  EXPECT_FALSE(PlatformError());  // this host has them

  Watcher registered(OpenPlatformSource, unsupported);
  auto invalid = registered.Validate(MakeConfig(Params({kMemory})));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), unsupported.Text());
}

TEST(PressureWatcherTest, AFailingOpenEndsTheRunWithItsError) {
  Watcher registered(
      [](const base::Context&, const std::vector<Threshold>&) -> base::Expected<std::unique_ptr<Source>> {
        return base::Fail("open PSI memory: gone");
      },
      {});
  auto made = registered.Configure(MakeConfig(Params({kMemory})));
  ASSERT_TRUE(made.has_value());
  RecordingEmitter emitter;
  auto ran = (*made)->Run(base::Background(), emitter);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "open PSI memory: gone");
}

}  // namespace
}  // namespace rarada::sensor::pressure
