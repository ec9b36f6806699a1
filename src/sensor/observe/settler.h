// A restartable one-shot settle timer: every Trigger restarts the full
// delay, so a burst of change notifications ends in one firing `delay`
// after its last one. Owned by one sensor's run loop; not for several
// threads.
#pragma once

#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"

namespace rarada::sensor::observe {

class Settler {
 public:
  Settler(base::Clock& clock, base::Duration delay);
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;

  // (Re)arms the timer for the full delay, dropping a firing not yet
  // received; false, doing nothing, once stopped or with a delay that is
  // not positive.
  bool Trigger();
  // The armed timer's firing, or, when nothing is pending, a channel that
  // never delivers, so a loop can always wait on it.
  const base::Chan<base::WallTime>& C() const;
  // The firing was received: nothing is pending until the next Trigger.
  void Settled();
  // Stops the timer for good.
  void Stop();

 private:
  base::Clock& clock_;
  const base::Duration delay_;
  std::optional<base::Timer> timer_;
  bool pending_ = false;
  bool stopped_ = false;
  base::Chan<base::WallTime> never_{0};
};

}  // namespace rarada::sensor::observe
