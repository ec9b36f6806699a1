// The gate's promise under a race: a stop that meets a run as it starts
// either kept the callback from running at all, or returns only once the
// callback is over.
#include "base/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rarada::base::detail {
namespace {

void Spin(int rounds) {
  std::atomic<int> spun = 0;
  while (spun.fetch_add(1, std::memory_order_relaxed) < rounds) {
  }
}

TEST(CallGateTest, AStopRacingTheStartEitherPreventsTheRunOrOutlastsIt) {
  int prevented = 0;
  int waited = 0;
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    CallGate gate;
    std::atomic<bool> ready = false;
    std::atomic<bool> go = false;
    std::atomic<int> phase = 0;  // 1 while the callback runs, 2 once it is over
    std::thread runner([&] {
      ready.store(true);
      while (!go.load()) {
      }
      if (!gate.BeginRun()) return;
      phase.store(1);
      // Long enough that a stopper which did not wait would see phase 1.
      // Spun, not yielded: on a loaded machine each yield may cost a whole
      // time slice.
      Spin(20000);
      phase.store(2);
      gate.EndRun();
    });
    while (!ready.load()) {
    }
    go.store(true);
    // A varying head start, so that some stops land before the run, some
    // in its middle and some as it begins.
    Spin((i % 64) * 100);
    bool stopped = gate.Stop();
    int seen = phase.load();
    runner.join();
    if (stopped) {
      ++prevented;
      EXPECT_EQ(seen, 0) << "iteration " << i;
      EXPECT_EQ(phase.load(), 0) << "a stopped callback ran, iteration " << i;
    } else {
      ++waited;
      EXPECT_EQ(seen, 2) << "Stop returned while the callback ran, iteration " << i;
    }
    EXPECT_FALSE(gate.BeginRun());  // at most once, whichever came first
    EXPECT_FALSE(gate.Stop());
  }
  // Both outcomes are possible; which one a loaded machine gives is not
  // asserted, only that each kept its promise.
  EXPECT_EQ(prevented + waited, kRounds);
  RecordProperty("prevented", prevented);
  RecordProperty("waited", waited);
}

TEST(CallGateTest, AStopFromInsideTheRunReturnsAtOnceAndAnotherThreadsWaits) {
  CallGate gate;
  ASSERT_TRUE(gate.BeginRun());
  EXPECT_FALSE(gate.Stop());  // the running thread itself: no wait for itself
  std::atomic<bool> returned = false;
  std::thread stopper([&] {
    EXPECT_FALSE(gate.Stop());
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());  // held until the run is over
  gate.EndRun();
  stopper.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace rarada::base::detail
