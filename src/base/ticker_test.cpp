#include "base/ticker.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"

namespace rarada::base {
namespace {

using std::chrono::seconds;

TEST(TickerTest, BeatsOncePerPeriod) {
  FakeClock clock;
  Ticker ticker(clock, seconds(10));
  clock.Advance(seconds(9));
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    clock.Advance(seconds(10) - (i == 1 ? seconds(9) : seconds(0)));
    EXPECT_EQ(ticker.C().TryRecv(), FakeClock::kDefaultStart + i * seconds(10));
  }
}

TEST(TickerTest, MissedBeatsCollapseIntoOne) {
  FakeClock clock;
  Ticker ticker(clock, seconds(1));
  clock.Advance(seconds(5));
  EXPECT_EQ(ticker.C().Len(), 1u);
  EXPECT_EQ(ticker.C().TryRecv(), FakeClock::kDefaultStart + seconds(1));  // the oldest beat stays
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  // The schedule kept its phase: the next beat is at 6s.
  clock.Advance(seconds(1));
  EXPECT_EQ(ticker.C().TryRecv(), FakeClock::kDefaultStart + seconds(6));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(TickerTest, StopAndReset) {
  FakeClock clock;
  Ticker ticker(clock, seconds(1));
  ticker.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(5));
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);

  ticker.Reset(seconds(3));
  clock.Advance(seconds(2));
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_EQ(ticker.C().TryRecv(), FakeClock::kDefaultStart + seconds(8));
}

TEST(TickerTest, ReceiverOnAnotherThread) {
  FakeClock clock;
  Ticker ticker(clock, seconds(1));
  std::thread receiver([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.C().Recv(Background()));
  });
  for (int i = 0; i < 3; ++i) {
    // Wait for the receiver to take the beat before the next one.
    while (ticker.C().Len() != 0) std::this_thread::yield();
    clock.Advance(seconds(1));
  }
  receiver.join();
}

}  // namespace
}  // namespace rarada::base
