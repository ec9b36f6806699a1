#include "sensor/observe/settler.h"

namespace rarada::sensor::observe {

Settler::Settler(base::Clock& clock, base::Duration delay) : clock_(clock), delay_(delay) {}

bool Settler::Trigger() {
  if (stopped_ || delay_ <= base::Duration::zero()) return false;
  if (timer_) {
    timer_->Reset(delay_);
  } else {
    timer_.emplace(clock_, delay_);
  }
  pending_ = true;
  return true;
}

const base::Chan<base::WallTime>& Settler::C() const { return pending_ ? timer_->C() : never_; }

void Settler::Settled() { pending_ = false; }

void Settler::Stop() {
  if (stopped_) return;
  stopped_ = true;
  pending_ = false;
  if (timer_) timer_->Stop();
}

}  // namespace rarada::sensor::observe
