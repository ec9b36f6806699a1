// For sensor tests: one configured sensor running on a thread of its own
// with a fake clock and a recording emitter, stopped and joined when the
// object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "sensor/sensor.h"
#include "tests/support/recording_emitter.h"

namespace rarada::testing {

class RunningSensor {
 public:
  RunningSensor(std::shared_ptr<sensor::Sensor> sensor, base::FakeClock& clock)
      : clock_(clock), sensor_(std::move(sensor)) {
    if (!sensor_) {
      finished_ = true;
      result_ = base::Fail("no sensor to run");
      return;
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] {
      auto result = sensor_->Run(ctx, emitter);
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      finished_ = true;
      cv_.notify_all();
    });
  }
  ~RunningSensor() { Stop(); }
  RunningSensor(const RunningSensor&) = delete;
  RunningSensor& operator=(const RunningSensor&) = delete;

  // The result of Run once it returned by itself; nullopt after `timeout`.
  std::optional<base::Expected<void>> Ended(base::Duration timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return finished_; })) return std::nullopt;
    return result_;
  }
  base::Expected<void> Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Lets the settle delay pass whenever the sensor has armed it (a timer
  // beside its reconcile ticker), until `n` observations have come: a
  // notification that lands just as the delay passes restarts it, so the
  // clock may have to move more than once. Counts the moves in `advances`.
  bool SettleUntil(std::size_t n, base::Duration settle, int* advances = nullptr) {
    return SettleUntil([n](const std::vector<sensor::Observation>& seen) { return seen.size() >= n; }, settle,
                       advances);
  }
  // The same, until `done` holds of what has come: for a test that cannot
  // tell how many observations come before the one it waits for.
  bool SettleUntil(const std::function<bool(const std::vector<sensor::Observation>&)>& done, base::Duration settle,
                   int* advances = nullptr) {
    using namespace std::chrono_literals;
    const auto until = base::SteadyNow() + 20s;
    while (base::SteadyNow() < until) {
      if (emitter.WaitUntil(done, 0s)) return true;
      if (clock_.BlockUntilTimers(2, 100ms)) {
        clock_.Advance(settle);
        if (advances) ++*advances;
      }
      if (emitter.WaitUntil(done, 100ms)) return true;
    }
    return false;
  }

  RecordingEmitter emitter;

 private:
  base::FakeClock& clock_;
  std::shared_ptr<sensor::Sensor> sensor_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  base::Expected<void> result_;
};

}  // namespace rarada::testing
