#include "runner/sleeper.h"

#include "base/futex.h"

namespace rarada::runner {

void Sleeper::Sleep(std::optional<base::MonoTime> deadline) {
  while (state_.load(std::memory_order_acquire) == kAsleep) {
    if (!base::FutexWait(state_, kAsleep, deadline)) break;
  }
  // A waker that comes later then finds it awake and stays out of the kernel.
  state_.store(kAwake, std::memory_order_release);
}

void Sleeper::Wake() {
  if (state_.exchange(kAwake, std::memory_order_acq_rel) == kAsleep) base::FutexWake(state_);
}

}  // namespace rarada::runner
