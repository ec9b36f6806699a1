// For sensor tests: an Emitter that keeps every observation and lets the
// test wait, with a bound, until a number of them has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "sensor/sensor.h"

namespace rarada::testing {

class RecordingEmitter final : public sensor::Emitter {
 public:
  base::Expected<void> Emit(const base::Context& ctx, sensor::Observation o) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(o));
    cv_.notify_all();
    return {};
  }
  // False when `n` observations have not come within `timeout`.
  bool WaitFor(std::size_t n, base::Duration timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }
  // False when `done` does not hold of what came within `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<sensor::Observation>&)>& done,
                 base::Duration timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(seen_); });
  }
  std::vector<sensor::Observation> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sensor::Observation> seen_;
};

}  // namespace rarada::testing
