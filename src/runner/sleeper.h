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

namespace rarada::runner {

class Sleeper {
 public:
  // The sleeper, under its lock, before it releases it to sleep.
  void Prepare() { state_.store(kAsleep, std::memory_order_relaxed); }
  // The sleeper, without the lock: returns on Wake, at `deadline` on the
  // monotonic clock, or now and then for no reason; the caller looks again
  // under its lock.
  void Sleep(std::optional<base::MonoTime> deadline);
  // Any thread, once what the sleeper is to find is in place (under the
  // lock, which the waker should have released by now).
  void Wake();

 private:
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  std::atomic<std::uint32_t> state_{kAwake};
};

}  // namespace rarada::runner
