#include "base/ticker.h"

namespace rarada::base {

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period) {
  std::lock_guard lock(mu_);
  ArmLocked(AddSaturating(clock_.MonoNow(), period_));
}

Ticker::~Ticker() { Stop(); }

void Ticker::ArmLocked(MonoTime due) {
  // Replacing the handle from inside Beat stops the running call, which
  // returns at once there.
  call_ = clock_.ScheduleAt(due, [this, due] { Beat(due); });
}

void Ticker::Beat(MonoTime due) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // A full channel keeps its one beat: the missed ones collapse into it.
  (void)c_.TrySend(clock_.Now());
  MonoTime next = AddSaturating(due, period_);
  MonoTime now = clock_.MonoNow();
  if (next <= now) {
    // The timer thread ran late: skip the beats already missed.
    next += ((now - next) / period_ + 1) * period_;
  }
  ArmLocked(next);
}

void Ticker::Stop() {
  ScheduledCall call;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    call = std::move(call_);
  }
  // Outside the lock: a beat running now waits for the lock, then sees stopped_.
  call.Stop();
}

void Ticker::Reset(Duration period) {
  Stop();
  std::lock_guard lock(mu_);
  stopped_ = false;
  period_ = period;
  ArmLocked(AddSaturating(clock_.MonoNow(), period_));
}

}  // namespace rarada::base
