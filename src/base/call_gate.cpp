#include "base/call_gate.h"

#include <unistd.h>

#include <optional>

#include "base/futex.h"

namespace rarada::base::detail {

std::uint32_t CallGate::RunningOnThisThread() {
  // The kernel's id of a thread never changes, so one call per thread does.
  thread_local const std::uint32_t running = static_cast<std::uint32_t>(::gettid()) << 1;
  return running;
}

void CallGate::EndRun() {
  std::uint32_t was = state_.exchange(kDone, std::memory_order_acq_rel);
  if (was & kWaited) FutexWakeAll(state_);
}

void CallGate::Reopen() {
  std::uint32_t was = state_.exchange(kPending, std::memory_order_acq_rel);
  if (was & kWaited) FutexWakeAll(state_);
}

bool CallGate::Stop() {
  std::uint32_t state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kPending) {
      if (state_.compare_exchange_weak(state, kStopped, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
      continue;
    }
    if (!Running(state)) return false;  // done or stopped already
    if ((state & ~kWaited) == RunningOnThisThread()) return false;  // from inside the run itself
    if (!(state & kWaited)) {
      if (!state_.compare_exchange_weak(state, state | kWaited, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        continue;
      }
      state |= kWaited;
    }
    (void)FutexWait(state_, state, std::nullopt);
    state = state_.load(std::memory_order_acquire);
  }
}

}  // namespace rarada::base::detail
