#include "sensor/servicewatch/restart.h"

#include <algorithm>

namespace rarada::sensor::servicewatch {

RestartOutcome RestartState::Update(const observe::Time& now, std::uint32_t counter, std::int64_t threshold,
                                    base::Duration window) {
  if (now.IsZero() || threshold <= 0 || window <= base::Duration::zero()) return RestartOutcome::kNone;
  const observe::Time oldest = now.Add(-window);
  std::erase_if(timestamps, [&](const observe::Time& t) { return t < oldest || t > now; });
  if (counter > last_counter) {
    const std::int64_t counted = std::min<std::int64_t>(counter - last_counter, threshold);
    timestamps.insert(timestamps.end(), static_cast<std::size_t>(counted), now);
  }
  last_counter = counter;
  if (static_cast<std::int64_t>(timestamps.size()) > threshold) {
    timestamps.erase(timestamps.begin(), timestamps.end() - threshold);
  }
  if (!alerting) {
    if (static_cast<std::int64_t>(timestamps.size()) >= threshold) {
      alerting = true;
      return RestartOutcome::kEntered;
    }
    return RestartOutcome::kNone;
  }
  if (timestamps.empty()) {
    alerting = false;
    return RestartOutcome::kRecovered;
  }
  return RestartOutcome::kNone;
}

}  // namespace rarada::sensor::servicewatch
