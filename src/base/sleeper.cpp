#include "base/sleeper.h"

#include "base/futex.h"

namespace rarada::base {

void Sleeper::SleepSteady(std::optional<MonoTime> deadline) {
  while (state_.load(std::memory_order_acquire) == kAsleep) {
    if (!FutexWait(state_, kAsleep, deadline)) break;
  }
  // A waker that comes later then finds it awake and stays out of the kernel.
  state_.store(kAwake, std::memory_order_release);
}

void Sleeper::Wake() {
  if (state_.exchange(kAwake, std::memory_order_seq_cst) == kAsleep) FutexWake(state_);
}

}  // namespace rarada::base
