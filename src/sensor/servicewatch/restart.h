// The restart tracker of one service: it turns the manager's ever-growing
// restart counter into the entry into and the end of a restart loop (so
// many restarts inside a sliding window).
#pragma once

#include <cstdint>
#include <vector>

#include "base/duration.h"
#include "sensor/observe/state_time.h"

namespace rarada::sensor::servicewatch {

enum class RestartOutcome { kNone, kEntered, kRecovered };

struct RestartState {
  std::uint32_t last_counter = 0;  // the counter seen at the last update
  std::vector<observe::Time> timestamps{};  // restarts counted inside the window, oldest first
  bool alerting = false;  // in a restart loop

  // Folds the counter read at `now` in. Restarts are dated when they are
  // seen, at most `threshold` of them per update; a lower counter (the
  // manager was reset) adds nothing and becomes the new base. Nothing
  // changes for a zero `now` or a threshold or window that is not positive.
  RestartOutcome Update(const observe::Time& now, std::uint32_t counter, std::int64_t threshold,
                        base::Duration window);

  friend bool operator==(const RestartState&, const RestartState&) = default;
};

}  // namespace rarada::sensor::servicewatch
