#include "runner/beat.h"

#include "runner/later.h"

namespace rarada::runner {

Beat::Beat(Scheduler& scheduler, base::Duration period, Busy& busy)
    : scheduler_(scheduler), period_(period), busy_(busy) {
  std::lock_guard lock(mu_);
  if (auto due = Later(scheduler_.clock().MonoNow(), period_)) Arm(*due);
}

Beat::~Beat() {
  base::ScheduledCall call;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    call = std::move(call_);
  }
  call.Stop();
  if (c_.TryRecv()) busy_.Leave();
}

void Beat::Arm(base::MonoTime due) {
  call_ = scheduler_.ScheduleAt(due, [this, due] { Fire(due); });
}

void Beat::Fire(base::MonoTime due) {
  busy_.Enter();
  if (!c_.TrySend(due)) busy_.Leave();  // the last beat is still unread
  std::lock_guard lock(mu_);
  if (stopped_) return;
  std::optional<base::MonoTime> next = Later(due, period_);
  base::MonoTime now = scheduler_.clock().MonoNow();
  if (next && *next <= now) next = Later(*next, period_ * ((now - due) / period_));  // skip what the clock jumped over
  if (next) Arm(*next);
}

}  // namespace rarada::runner
