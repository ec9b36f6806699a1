#include "base/clock.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/sleeper.h"
#include "base/timer_queue.h"

namespace rarada::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClockTest, StartsAtItsFixedTimeAndAdvancesBothScales) {
  FakeClock clock;
  EXPECT_EQ(clock.Now(), FakeClock::kDefaultStart);
  MonoTime mono = clock.MonoNow();
  clock.Advance(seconds(90));
  EXPECT_EQ(clock.Now(), FakeClock::kDefaultStart + seconds(90));
  EXPECT_EQ(clock.MonoNow(), mono + seconds(90));

  WallTime start = WallTime(seconds(1000));
  FakeClock other(start);
  EXPECT_EQ(other.Now(), start);
}

TEST(FakeClockTest, AdvanceFiresDueCallsInTimeOrder) {
  FakeClock clock;
  MonoTime t0 = clock.MonoNow();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clock.MonoNow() - t0); };
  };
  ScheduledCall c3 = clock.AfterFunc(seconds(3), record("3s"));
  ScheduledCall c1 = clock.AfterFunc(seconds(1), record("1s"));
  ScheduledCall c2a = clock.AfterFunc(seconds(2), record("2s-first"));
  ScheduledCall c2b = clock.AfterFunc(seconds(2), record("2s-second"));
  ScheduledCall c9 = clock.AfterFunc(seconds(9), record("9s"));
  // Scheduled by a call inside the span: fires within the same Advance.
  ScheduledCall chained;
  ScheduledCall c1b = clock.AfterFunc(seconds(1), [&] { chained = clock.AfterFunc(seconds(3), record("1s+3s")); });
  EXPECT_EQ(clock.PendingTimers(), 6u);

  clock.Advance(seconds(5));
  std::vector<std::pair<std::string, Duration>> want = {
      {"1s", seconds(1)},       {"2s-first", seconds(2)}, {"2s-second", seconds(2)},
      {"3s", seconds(3)},       {"1s+3s", seconds(4)},
  };
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.MonoNow() - t0, seconds(5));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // the 9s call
}

TEST(FakeClockTest, StopBeforeAndAfterTheCall) {
  FakeClock clock;
  int runs = 0;
  ScheduledCall early = clock.AfterFunc(seconds(1), [&] { ++runs; });
  ScheduledCall late = clock.AfterFunc(seconds(2), [&] { ++runs; });
  EXPECT_TRUE(late.Stop());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(5));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(early.Stop());
  {
    ScheduledCall dropped = clock.AfterFunc(seconds(1), [&] { ++runs; });
  }
  clock.Advance(seconds(5));
  EXPECT_EQ(runs, 1);
}

TEST(FakeClockTest, StopWaitsForARunningCallAndNotForItself) {
  FakeClock clock;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  ScheduledCall call = clock.AfterFunc(seconds(1), [&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread advancer([&] { clock.Advance(seconds(1)); });
  entered.get_future().wait();
  std::thread stopper([&] {
    EXPECT_FALSE(call.Stop());
    EXPECT_TRUE(finished);
  });
  release.set_value();
  stopper.join();
  advancer.join();

  ScheduledCall self;
  bool result = true;
  self = clock.AfterFunc(seconds(1), [&] { result = self.Stop(); });
  clock.Advance(seconds(1));
  EXPECT_FALSE(result);
}

TEST(FakeClockTest, BlockUntilTimersLetsATestDriveASleeper) {
  FakeClock clock;
  std::promise<Expected<void>> slept;
  std::thread sleeper([&] { slept.set_value(clock.Sleep(Background(), seconds(30))); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(seconds(30));
  sleeper.join();
  EXPECT_TRUE(slept.get_future().get());

  // Nothing armed: the safety timeout ends the wait instead of hanging.
  EXPECT_FALSE(clock.BlockUntilTimers(1, milliseconds(1)));
}

// A queue whose owner's thread waits for its calls and runs them, as the
// scheduler's workers do: Advance wakes the thread at each call's time and
// returns once the call has run.
TEST(FakeClockTest, AdvanceWaitsForAnOwnersThreadToTakeItsDueCalls) {
  FakeClock clock;
  std::shared_ptr<detail::TimerQueue> queue = clock.NewCallQueue();
  Sleeper sleeper;
  std::atomic<bool> stop{false};
  std::jthread owner([&] {
    std::unique_lock lock(queue->mu);
    while (!stop) {
      if (detail::TimerQueue::Node node = queue->ExtractDueLocked(clock.MonoNow())) {
        lock.unlock();
        node.mapped()->Run();
        lock.lock();
        queue->SettleLocked();
        continue;
      }
      const std::optional<MonoTime> next = queue->NextDueLocked();
      sleeper.Prepare();
      lock.unlock();
      sleeper.Sleep(clock, next);
      lock.lock();
    }
  });
  std::vector<Duration> ran;  // read only once Advance has returned
  const MonoTime t0 = clock.MonoNow();
  auto record = [&] { ran.push_back(clock.MonoNow() - t0); };
  ScheduledCall at2 = queue->Add(t0 + seconds(2), record);
  ScheduledCall at3 = queue->Add(t0 + seconds(3), record);
  ScheduledCall at9 = queue->Add(t0 + seconds(9), record);
  sleeper.Wake();  // the owner looks at the queue afresh
  EXPECT_EQ(clock.PendingTimers(), 3u);
  clock.Advance(seconds(1));
  EXPECT_TRUE(ran.empty());
  clock.Advance(seconds(4));
  EXPECT_EQ(ran, (std::vector<Duration>{seconds(2), seconds(3)}));
  EXPECT_EQ(clock.PendingTimers(), 1u);

  stop = true;
  sleeper.Wake();
}

TEST(ClockTest, SleepEndsEarlyWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<Expected<void>> slept;
  std::thread sleeper([&, ctx = ctx] { slept.set_value(clock.Sleep(ctx, seconds(30))); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  cancel();
  sleeper.join();
  Expected<void> r = slept.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the sleep's timer is gone

  EXPECT_TRUE(Is(clock.Sleep(ctx, seconds(1)).error(), ErrCanceled()));
  EXPECT_TRUE(clock.Sleep(Background(), Duration::zero()));
}

TEST(TimerTest, FiresOnceWithTheClockTime) {
  FakeClock clock;
  Timer timer = clock.NewTimer(seconds(2));
  clock.Advance(seconds(1));
  EXPECT_EQ(timer.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_EQ(timer.C().TryRecv(), FakeClock::kDefaultStart + seconds(2));
  clock.Advance(seconds(10));
  EXPECT_EQ(timer.C().TryRecv(), std::nullopt);
  EXPECT_FALSE(timer.Stop());
}

TEST(TimerTest, StopAndResetLeaveNothingStale) {
  FakeClock clock;
  Timer timer = clock.NewTimer(seconds(1));
  EXPECT_TRUE(timer.Stop());
  clock.Advance(seconds(2));
  EXPECT_EQ(timer.C().TryRecv(), std::nullopt);

  timer.Reset(seconds(1));
  clock.Advance(seconds(1));  // fired, not yet received
  timer.Reset(seconds(5));
  EXPECT_EQ(timer.C().TryRecv(), std::nullopt);  // the old firing was dropped
  clock.Advance(seconds(5));
  EXPECT_EQ(timer.C().TryRecv(), FakeClock::kDefaultStart + seconds(8));
}

TEST(SystemClockTest, RunsCallsOnItsTimerThread) {
  Clock& clock = SystemClock();
  std::promise<std::thread::id> ran;
  ScheduledCall call = clock.AfterFunc(milliseconds(1), [&] { ran.set_value(std::this_thread::get_id()); });
  std::future<std::thread::id> f = ran.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());

  // A deadline on the real clock ends the context by itself.
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(1));
  EXPECT_TRUE(ctx.Wait(seconds(10)));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
  EXPECT_GE(clock.Now().time_since_epoch().count(), 0);
}

// On the system clock a sleep is a timed wait on its context: it lasts at
// least its duration and ends with the context, whichever way that ends.
TEST(SystemClockTest, SleepLastsItsDurationAndEndsWithTheContext) {
  Clock& clock = SystemClock();
  MonoTime start = clock.MonoNow();
  ASSERT_TRUE(clock.Sleep(Background(), milliseconds(20)));
  EXPECT_GE(clock.MonoNow() - start, milliseconds(20));

  auto [ctx, cancel] = WithCancel(Background());
  std::future<Expected<void>> slept =
      std::async(std::launch::async, [&clock, c = ctx] { return clock.Sleep(c, std::chrono::hours(1)); });
  cancel();
  ASSERT_EQ(slept.wait_for(seconds(10)), std::future_status::ready);
  Expected<void> r = slept.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));

  auto [timed, stop_timed] = WithTimeout(Background(), milliseconds(5), clock);
  r = clock.Sleep(timed, std::chrono::hours(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  stop_timed();
}

// The timer thread sleeps until its earliest call; it must wake for a call
// that becomes the earliest, and not be kept waiting by one that was stopped.
TEST(SystemClockTest, ACallDueBeforeTheOthersRunsOnTime) {
  Clock& clock = SystemClock();
  ScheduledCall far = clock.AfterFunc(std::chrono::hours(1), [] {});
  ScheduledCall stopped = clock.AfterFunc(std::chrono::minutes(10), [] {});
  stopped.Stop();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> ran;
    ScheduledCall near = clock.AfterFunc(milliseconds(1), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(seconds(10)), std::future_status::ready);
  }
  // Armed just after an earlier neighbour was stopped: the thread, which may
  // still sleep until the stopped one's time, is not woken, yet runs it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ScheduledCall gone = clock.AfterFunc(milliseconds(2), [] {});
    std::this_thread::yield();
    gone.Stop();
    std::promise<void> ran;
    ScheduledCall later = clock.AfterFunc(milliseconds(5), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(seconds(10)), std::future_status::ready);
  }
}

// The real monotonic scale starts at boot, so now plus the largest
// duration lies past its end: every such sum must stay at the end.
TEST(SystemClockTest, TheLargestDurationsNeverComeDue) {
  Clock& clock = SystemClock();
  auto [ctx, cancel] = WithTimeout(Background(), kMaxDuration);
  EXPECT_EQ(ctx.Deadline(), MonoTime::max());
  std::atomic<bool> fired = false;
  ScheduledCall far = clock.AfterFunc(kMaxDuration, [&] { fired = true; });
  Timer timer(clock, kMaxDuration);
  auto [sleep_ctx, stop_sleep] = WithCancel(Background());
  std::future<Expected<void>> slept = std::async(std::launch::async, [&, c = sleep_ctx] {
    return clock.Sleep(c, kMaxDuration);
  });

  // A wrapped sum would lie in the past and run before this call.
  std::promise<void> ran;
  ScheduledCall near = clock.AfterFunc(milliseconds(1), [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(fired);
  EXPECT_FALSE(timer.C().TryRecv().has_value());
  EXPECT_EQ(slept.wait_for(Duration::zero()), std::future_status::timeout);
  stop_sleep();
  EXPECT_FALSE(slept.get().has_value());
  cancel();
}

TEST(SteadyFromMonotonicMicrosTest, ReadsALibrarysDeadlineOnTheSteadyScale) {
  const struct {
    std::uint64_t usec;
    std::optional<MonoTime> want;
  } cases[] = {
      {UINT64_MAX, std::nullopt},  // none
      {0, MonoTime()},
      {1'500'000, MonoTime(milliseconds(1500))},
      {UINT64_MAX - 1, MonoTime::max()},  // beyond the scale: never comes
  };
  for (const auto& c : cases) EXPECT_EQ(SteadyFromMonotonicMicros(c.usec), c.want) << c.usec;

  // The kernel's monotonic now is the steady now.
  timespec ts{};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  const MonoTime kernel_now = *SteadyFromMonotonicMicros(static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
                                                         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u);
  EXPECT_LE(kernel_now, SteadyNow());
  EXPECT_GT(kernel_now, SteadyNow() - seconds(1));
}

TEST(AddSaturatingTest, HoldsAtBothEndsOfTheScale) {
  const MonoTime t = MonoTime(std::chrono::hours(1));
  EXPECT_EQ(AddSaturating(t, seconds(5)), t + seconds(5));
  EXPECT_EQ(AddSaturating(t, kMaxDuration), MonoTime::max());
  EXPECT_EQ(AddSaturating(MonoTime(-std::chrono::hours(1)), kMinDuration), MonoTime::min());
  EXPECT_EQ(AddSaturating(MonoTime::max(), Duration(1)), MonoTime::max());
  EXPECT_EQ(AddSaturating(WallTime(seconds(1)), kMaxDuration), WallTime::max());
}

}  // namespace
}  // namespace rarada::base
