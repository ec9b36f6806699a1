// Internal: the at-most-once state of a callback that can be stopped, shared
// by context after-functions and clock calls. Stop waits for a run in
// progress on another thread, so whoever stopped a callback knows it is no
// longer touching the caller's objects; from inside the run it returns at
// once instead of waiting for itself.
//
// One word holds it all, as thousands of checks each keep a few of these for
// their whole life: pending, stopped, done, or running on the thread whose
// id it holds, with a bit for a stopper asleep until the run ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace rarada::base::detail {

class CallGate {
 public:
  // True when the caller is to run the callback now (and then call EndRun).
  bool BeginRun() {
    std::uint32_t expected = kPending;
    return state_.compare_exchange_strong(expected, RunningOnThisThread(), std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }

  void EndRun();
  // Of a run on this thread that is to happen once more: pending again
  // instead of done, so a stopper waiting for the run then stops the next.
  void Reopen();
  // True inside the callback's own run, on its thread.
  bool RunningHere() const {
    return (state_.load(std::memory_order_acquire) & ~kWaited) == RunningOnThisThread();
  }

  // True when this kept the callback from ever running.
  bool Stop();

 private:
  static constexpr std::uint32_t kPending = 0;
  static constexpr std::uint32_t kStopped = 0xFFFFFFFE;
  static constexpr std::uint32_t kDone = 0xFFFFFFFF;
  // Of a running state: a stopper sleeps on the word until the run ends.
  static constexpr std::uint32_t kWaited = 1;

  // The thread id (never 0, below 2^22 on Linux) shifted past kWaited.
  static std::uint32_t RunningOnThisThread();
  static bool Running(std::uint32_t state) { return state != kPending && state < kStopped; }

  std::atomic<std::uint32_t> state_{kPending};
};

}  // namespace rarada::base::detail
