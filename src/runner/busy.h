// A count of the runner's work in hand: checks between their wake-up and
// their return to waiting, observations and timer beats queued for the
// publish task, and the item the publish task is handling. Zero means the
// runner rests until the clock or a caller moves it, which lets tests on a
// fake clock step time without guessing how long the threads need.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/duration.h"

namespace rarada::runner {

class Busy {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  // True once nothing is in hand; false when `timeout` of real time passes.
  bool WaitIdle(base::Duration timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::int64_t count_ = 0;
};

}  // namespace rarada::runner
