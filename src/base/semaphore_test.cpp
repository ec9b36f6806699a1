#include "base/semaphore.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rarada::base {
namespace {

TEST(SemaphoreTest, CountsPlaces) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  ASSERT_TRUE(sem.Acquire(Background()));
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_EQ(sem.InUse(), 2u);
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(SemaphoreTest, AcquireEndsWithTheContextTakingNothing) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread waiter([&, ctx = ctx] {
    Expected<void> r = sem.Acquire(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  });
  cancel();
  waiter.join();
  sem.Release();
  EXPECT_EQ(sem.InUse(), 0u);
}

TEST(SemaphoreTest, NeverMoreHoldersThanPlaces) {
  Semaphore sem(3);
  std::atomic<int> holders = 0;
  std::atomic<int> most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sem.Acquire(Background()));
        int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
        sem.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.InUse(), 0u);
}

}  // namespace
}  // namespace rarada::base
