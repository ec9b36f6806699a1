// The one real-time wait of the tests, for effects that no notification
// marks: files on disk, a fake's record, a thread the test does not drive.
// The bound only says how long a failing test waits.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"

namespace rarada::testing {

// Polls `done` every `step` until it holds; false once `timeout` of real
// time has passed.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                      std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
  const auto until = base::SteadyNow() + timeout;
  while (!done()) {
    if (base::SteadyNow() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace rarada::testing
