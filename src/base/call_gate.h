// Internal: the at-most-once state of a callback that can be stopped, shared
// by context after-functions and clock calls. Stop waits for a run in
// progress on another thread, so whoever stopped a callback knows it is no
// longer touching the caller's objects; from inside the run it returns at
// once instead of waiting for itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace rarada::base::detail {

class CallGate {
 public:
  // True when the caller is to run the callback now (and then call EndRun).
  bool BeginRun() {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return false;
    state_ = State::kRunning;
    runner_ = std::this_thread::get_id();
    return true;
  }

  void EndRun() {
    std::lock_guard lock(mu_);
    state_ = State::kDone;
    cv_.notify_all();
  }

  // True when this kept the callback from ever running.
  bool Stop() {
    std::unique_lock lock(mu_);
    switch (state_) {
      case State::kPending:
        state_ = State::kStopped;
        return true;
      case State::kRunning:
        if (runner_ != std::this_thread::get_id()) {
          cv_.wait(lock, [this] { return state_ == State::kDone; });
        }
        return false;
      case State::kDone:
      case State::kStopped:
        return false;
    }
    return false;
  }

 private:
  enum class State { kPending, kRunning, kDone, kStopped };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kPending;
  std::thread::id runner_;
};

}  // namespace rarada::base::detail
