#include "base/fake_clock.h"

#include "base/timer_queue.h"

namespace rarada::base {

FakeClock::FakeClock(WallTime start)
    : queue_(std::make_shared<detail::TimerQueue>()),
      wall_start_(start),
      // Any fixed point will do; far from zero so that subtracting a
      // timeout from MonoNow() stays meaningful.
      mono_start_(MonoTime(std::chrono::hours(24 * 365))),
      mono_now_(mono_start_) {}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(mono_now_ - mono_start_);
}

MonoTime FakeClock::MonoNow() {
  std::lock_guard lock(mu_);
  return mono_now_;
}

ScheduledCall FakeClock::ScheduleAt(MonoTime when, std::function<void()> fn) {
  return queue_->Add(when, std::move(fn));
}

void FakeClock::Advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard lock(mu_);
    target = AddSaturating(mono_now_, d);
  }
  for (;;) {
    std::shared_ptr<detail::ScheduledEntry> entry;
    {
      std::lock_guard queue_lock(queue_->mu);
      entry = queue_->PopDueLocked(target);
    }
    {
      std::lock_guard lock(mu_);
      if (!entry) {
        if (target > mono_now_) mono_now_ = target;
        return;
      }
      // A call scheduled in the past runs at the present time, not before it.
      if (entry->key.first > mono_now_) mono_now_ = entry->key.first;
    }
    entry->Run();
  }
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(queue_->mu);
  return queue_->SizeLocked();
}

bool FakeClock::BlockUntilTimers(size_t n, Duration timeout) {
  std::unique_lock lock(queue_->mu);
  return queue_->added.wait_for(lock, timeout, [&] { return queue_->SizeLocked() >= n; });
}

}  // namespace rarada::base
