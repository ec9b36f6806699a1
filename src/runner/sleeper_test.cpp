#include "runner/sleeper.h"
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace rarada::runner {
namespace {

// A wake that comes between Prepare and Sleep is not lost: the sleep that
// follows returns at once, even without a deadline.
TEST(SleeperTest, WakeBeforeTheSleepIsKept) {
  Sleeper sleeper;
  sleeper.Prepare();
  sleeper.Wake();
  sleeper.Sleep(std::nullopt);
}

// A deadline already passed ends the sleep without any waker.
TEST(SleeperTest, PassedDeadlineEndsTheSleep) {
  Sleeper sleeper;
  sleeper.Prepare();
  sleeper.Sleep(base::SteadyNow() - std::chrono::milliseconds(1));
  // A late wake then finds it awake, and the next sleep still waits for its
  // own wake or deadline.
  sleeper.Wake();
  sleeper.Prepare();
  sleeper.Sleep(base::SteadyNow());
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
        sleeper.Sleep(std::nullopt);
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

}  // namespace
}  // namespace rarada::runner
