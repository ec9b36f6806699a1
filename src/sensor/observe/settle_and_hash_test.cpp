#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/select.h"
#include "sensor/observe/canonical_hash.h"
#include "sensor/observe/rescan_wait.h"
#include "sensor/observe/settler.h"
#include "sensor/observe/state_time.h"

namespace rarada::sensor::observe {
namespace {

using namespace std::chrono_literals;

TEST(CanonicalHashTest, PrefixesEachFieldWithItsLength) {
  EXPECT_EQ(CanonicalHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CanonicalHash({"abc"}), "c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
  EXPECT_NE(CanonicalHash({"a", "bc"}), CanonicalHash({"ab", "c"}));
  EXPECT_NE(CanonicalHash({""}), CanonicalHash({}));
  const std::string nul("a\0b", 3);
  EXPECT_NE(CanonicalHash({nul}), CanonicalHash({"a", "b"}));
}

bool Fired(const Settler& s) { return s.C().TryRecv().has_value(); }

TEST(SettlerTest, ABurstOfTriggersFiresOnceAfterTheLast) {
  base::FakeClock clock;
  Settler settler(clock, 250ms);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(settler.Trigger());
    clock.Advance(10ms);
  }
  // Now 10 ms after the fifth call; it fires 250 ms after that call.
  clock.Advance(230ms);
  EXPECT_FALSE(Fired(settler));
  clock.Advance(10ms);
  EXPECT_TRUE(Fired(settler));
  settler.Settled();
  clock.Advance(1s);
  EXPECT_FALSE(Fired(settler));

  // After a firing has been taken, the next Trigger arms a new one.
  ASSERT_TRUE(settler.Trigger());
  clock.Advance(250ms);
  EXPECT_TRUE(Fired(settler));
}

TEST(SettlerTest, ATriggerDropsAFiringNotYetTaken) {
  base::FakeClock clock;
  Settler settler(clock, 100ms);
  ASSERT_TRUE(settler.Trigger());
  clock.Advance(100ms);
  ASSERT_TRUE(settler.Trigger());
  EXPECT_FALSE(Fired(settler));
  clock.Advance(100ms);
  EXPECT_TRUE(Fired(settler));
}

TEST(SettlerTest, NoDelayOrStoppedNeverFires) {
  base::FakeClock clock;
  for (base::Duration delay : {base::Duration::zero(), base::Duration(-1ms)}) {
    Settler settler(clock, delay);
    EXPECT_FALSE(settler.Trigger());
    clock.Advance(1h);
    EXPECT_FALSE(Fired(settler));
  }
  Settler settler(clock, 100ms);
  ASSERT_TRUE(settler.Trigger());
  settler.Stop();
  settler.Stop();
  EXPECT_FALSE(settler.Trigger());
  clock.Advance(1h);
  EXPECT_FALSE(Fired(settler));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RescanWaitTest, TellsWhichOfTheFourCameFirst) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<int> notes(4);
  std::optional<int> note;
  {
    RescanWait wait(clock, 250ms, 5min);
    ASSERT_TRUE(notes.TrySend(7));
    EXPECT_EQ(wait.Next(ctx, notes, note), RescanWake::kNotification);
    EXPECT_EQ(note, 7);
    wait.Trigger();

    clock.Advance(250ms);
    EXPECT_EQ(wait.Next(ctx, notes, note), RescanWake::kSettled);
    EXPECT_FALSE(note.has_value());

    clock.Advance(5min);
    EXPECT_EQ(wait.Next(ctx, notes, note), RescanWake::kTick);

    notes.Close();
    EXPECT_EQ(wait.Next(ctx, notes, note), RescanWake::kNotification);
    EXPECT_FALSE(note.has_value());

    cancel();
    EXPECT_EQ(wait.Next(ctx, notes, note), RescanWake::kDone);
  }
  // Leaving the loop stops both timers.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(StateTimeTest, KeepsYearOneAndEveryOffsetThroughText) {
  struct Case {
    std::string_view text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset;
    std::string_view formatted;
  };
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00.000000001Z", 0, 1, 0, "1970-01-01T00:00:00.000000001Z"},
      {"1969-12-31T23:59:59.5-01:30", 5399, 500000000, -5400, "1969-12-31T23:59:59.5-01:30"},
      {"9999-12-31T23:59:59.1234567891Z", 253402300799, 123456789, 0, "9999-12-31T23:59:59.123456789Z"},
      {"2024-02-29T12:00:00+00:00", 1709208000, 0, 0, "2024-02-29T12:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset);
    EXPECT_EQ(FormatTime(*t), c.formatted);
  }
  for (std::string_view bad : {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

TEST(StateTimeTest, ComparesInstantsAndClampsOnTheWayToTheSystemClock) {
  EXPECT_TRUE(Time{}.IsZero());
  const Time utc{3600, 0, 0};
  const Time plus_one{3600, 0, 3600};
  EXPECT_EQ(utc, plus_one);
  EXPECT_LT(Time{}, utc);
  EXPECT_EQ(Time{}.ToWall(), base::WallTime::min());
  const base::WallTime now = base::WallTime(std::chrono::nanoseconds(1700000000123456789));
  EXPECT_EQ(Time::FromWall(now).ToWall(), now);
  const Time before = Time::FromWall(base::WallTime(-1500ms));
  EXPECT_EQ(before.unix_seconds, -2);
  EXPECT_EQ(before.nanos, 500000000);
  EXPECT_EQ(before.Add(1500ms), Time::FromWall(base::WallTime()));
  EXPECT_EQ(utc.Add(-1ns).nanos, 999999999);
}

}  // namespace
}  // namespace rarada::sensor::observe
