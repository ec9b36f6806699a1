#include "base/sleeper.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fake_clock.h"

namespace rarada::base {
namespace {

// A wake that comes between Prepare and Sleep is not lost: the sleep that
// follows returns at once, even without a deadline.
TEST(SleeperTest, WakeBeforeTheSleepIsKept) {
  Sleeper sleeper;
  sleeper.Prepare();
  sleeper.Wake();
  sleeper.Sleep(SystemClock(), std::nullopt);
}

// A deadline already passed ends the sleep without any waker.
TEST(SleeperTest, PassedDeadlineEndsTheSleep) {
  Sleeper sleeper;
  sleeper.Prepare();
  sleeper.Sleep(SystemClock(), SteadyNow() - std::chrono::milliseconds(1));
  // A late wake then finds it awake, and the next sleep still waits for its
  // own wake or deadline.
  sleeper.Wake();
  sleeper.Prepare();
  sleeper.Sleep(SystemClock(), SteadyNow());
}

// A thread asleep in the kernel is woken by another thread, however the two
// interleave; and what the waker wrote first is seen by the sleeper.
TEST(SleeperTest, WakesASleeperOnAnotherThread) {
  for (int round = 0; round < 50; ++round) {
    Sleeper sleeper;
    std::atomic<bool> sent{false};
    bool seen = false;
    sleeper.Prepare();
    std::jthread sleeping([&] {
      while (!sent.load(std::memory_order_relaxed)) {
        sleeper.Sleep(SystemClock(), std::nullopt);
        if (!sent.load(std::memory_order_relaxed)) sleeper.Prepare();
      }
      seen = true;
    });
    sent.store(true, std::memory_order_relaxed);
    sleeper.Wake();
    sleeping.join();
    EXPECT_TRUE(seen);
  }
}

// On a test's clock the sleep ends when Advance reaches its deadline, not
// before; Advance returns once the sleeper has woken.
TEST(SleeperTest, OnAFakeClockTheDeadlineIsTheClocksTime) {
  FakeClock clock;
  Sleeper sleeper;
  const MonoTime deadline = clock.MonoNow() + std::chrono::seconds(5);
  std::atomic<bool> woke{false};
  std::jthread sleeping([&] {
    sleeper.Prepare();
    sleeper.Sleep(clock, deadline);
    woke = true;
  });
  ASSERT_TRUE(clock.BlockUntilSleepers(1));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // a wait of its own, not the code's timer
  clock.Advance(std::chrono::seconds(4));
  EXPECT_TRUE(clock.BlockUntilSleepers(1, std::chrono::seconds(0)));  // still asleep
  clock.Advance(std::chrono::seconds(1));
  sleeping.join();
  EXPECT_TRUE(woke);

  sleeper.Prepare();
  sleeper.Sleep(clock, deadline);  // already passed: returns at once
}

}  // namespace
}  // namespace rarada::base
