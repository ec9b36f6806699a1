// For tests: waits, with a bound, until a condition of the world outside
// the test (another process, a kernel interface) holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/duration.h"

namespace rarada::testing {

// True as soon as `done` holds; false when it still does not after `bound`.
// `done` is asked again every `step`.
inline bool Eventually(const std::function<bool()>& done, base::Duration bound = std::chrono::seconds(20),
                       base::Duration step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace rarada::testing
