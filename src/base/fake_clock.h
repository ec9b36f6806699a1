// A clock for tests: its time stands still until the test advances it, and
// the test can wait until the code under test has armed its timers, so no
// test sleeps to let time pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace rarada::base {

namespace detail {
class TimerQueue;
}

class FakeClock final : public Clock {
 public:
  // 2024-01-02T03:04:05Z: a fixed start keeps tests' times reproducible.
  static constexpr WallTime kDefaultStart = WallTime(std::chrono::seconds(1704164645));

  explicit FakeClock(WallTime start = kDefaultStart);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime Now() override;
  MonoTime MonoNow() override;
  ScheduledCall ScheduleAt(MonoTime when, std::function<void()> fn) override;

  // Moves both times forward by `d` and runs, on this thread and in time
  // order, every call that falls due, including calls that those calls
  // schedule within the same span. During each call Now() and MonoNow() read
  // its due time.
  void Advance(Duration d);

  // The number of calls scheduled and not yet run or stopped (timers,
  // tickers, sleeps, context deadlines).
  size_t PendingTimers();

  // Waits until at least `n` calls are pending; false when `timeout` of real
  // time passes first (a broken test then fails instead of hanging).
  [[nodiscard]] bool BlockUntilTimers(size_t n, Duration timeout = std::chrono::seconds(10));

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  std::mutex mu_;
  const WallTime wall_start_;
  const MonoTime mono_start_;
  MonoTime mono_now_;
};

}  // namespace rarada::base
