// The wait every rescanning sensor loop shares: the first of the end of the
// context, a reconcile tick, the settle timer's firing and a notification
// from the sensor's source. It owns the settle timer and the ticker and
// stops both (ticker first) on every way out of the loop.
#pragma once

#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/select.h"
#include "base/ticker.h"
#include "sensor/observe/settler.h"

namespace rarada::sensor::observe {

enum class RescanWake {
  kDone,          // the context ended
  kTick,          // the reconcile ticker beat: rescan at once
  kSettled,       // the burst settled (already marked Settled): rescan
  kNotification,  // the source spoke; the value is empty when its queue closed
};

class RescanWait {
 public:
  // `reconcile` must be positive.
  RescanWait(base::Clock& clock, base::Duration settle, base::Duration reconcile);
  ~RescanWait();
  RescanWait(const RescanWait&) = delete;
  RescanWait& operator=(const RescanWait&) = delete;

  // Restarts the settle delay after a notification.
  bool Trigger() { return settler_.Trigger(); }

  template <class N>
  RescanWake Next(const base::Context& ctx, const base::Chan<N>& notifications, std::optional<N>& notification) {
    notification.reset();
    // The context comes first, so that a stopping agent is never held up
    // by a stream of notifications.
    switch (base::Select(base::DoneCase(ctx), base::RecvCase(ticker_.C()), base::RecvCase(settler_.C()),
                         base::RecvCase(notifications, notification))) {
      case 0: return RescanWake::kDone;
      case 1: return RescanWake::kTick;
      case 2:
        settler_.Settled();
        return RescanWake::kSettled;
      default: return RescanWake::kNotification;
    }
  }

 private:
  Settler settler_;
  base::Ticker ticker_;
};

}  // namespace rarada::sensor::observe
