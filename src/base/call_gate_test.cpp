// The gate's promise under a race: a stop that meets a run as it starts
// either kept the callback from running at all, or returns only once the
// callback is over.
#include "base/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rarada::base::detail {
namespace {

TEST(CallGateTest, AStopRacingTheStartEitherPreventsTheRunOrOutlastsIt) {
  int prevented = 0;
  int waited = 0;
  constexpr int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    CallGate gate;
    std::atomic<bool> go = false;
    std::atomic<int> phase = 0;  // 1 while the callback runs, 2 once it is over
    std::thread runner([&] {
      while (!go.load()) std::this_thread::yield();
      if (!gate.BeginRun()) return;
      phase.store(1);
      // Long enough that a stopper which did not wait would see phase 1.
      for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
      phase.store(2);
      gate.EndRun();
    });
    go.store(true);
    // A varying head start, so that some stops land before the run, some
    // in its middle and some as it begins.
    for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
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
  for (int spin = 0; spin < 1000 && !returned.load(); ++spin) std::this_thread::yield();
  EXPECT_FALSE(returned.load());  // held until the run is over
  gate.EndRun();
  stopper.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace rarada::base::detail
