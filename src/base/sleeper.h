// One thread's sleep that other threads end without taking a lock: the
// sleeper says it is about to sleep while it still holds the lock under
// which it decided to, and a waker enters the kernel only when the sleeper
// is (or is about to be) asleep there. A condition variable would hand the
// woken thread its mutex in the contended state, so every wake-up would
// cost one more system call when that mutex is next released.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace rarada::base {

class Sleeper {
 public:
  // `pending_timer`: a test's clock counts the sleep among its pending
  // timers, as a sleep of the code under test; not a worker's wait for the
  // calls of its queue, which are counted themselves.
  explicit Sleeper(bool pending_timer = false) : pending_timer_(pending_timer) {}
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // The sleeper, under its lock, before it releases it to sleep.
  void Prepare() { state_.store(kAsleep, std::memory_order_relaxed); }
  // The sleeper, without the lock: returns on Wake, once `clock`'s
  // monotonic time reaches `deadline`, or now and then for no reason; the
  // caller looks again under its lock.
  void Sleep(Clock& clock, std::optional<MonoTime> deadline) { clock.SleepUntil(*this, deadline); }
  // Any thread, once what the sleeper is to find is in place (under the
  // lock, which the waker should have released by now).
  void Wake();

  // For a clock's SleepUntil: the kernel's part of the sleep, ended by Wake
  // or at `deadline` on the steady clock.
  void SleepSteady(std::optional<MonoTime> deadline);
  bool pending_timer() const { return pending_timer_; }

 private:
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  std::atomic<std::uint32_t> state_{kAwake};
  const bool pending_timer_;
};

}  // namespace rarada::base
