// A clock for tests: its time stands still until the test advances it, and
// the test can wait until the code under test has armed its timers, so no
// test sleeps to let time pass. It drives the same code as the system
// clock: the queues it makes for their owners' threads and the sleeps on it
// end when Advance reaches their time, and Advance waits (for a bounded
// real time) until what it woke has taken its due calls. Header-only, so
// that it is built into the tests alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/futex.h"
#include "base/sleeper.h"
#include "base/timer_queue.h"

namespace rarada::base {

class FakeClock final : public Clock {
 public:
  // 2024-01-02T03:04:05Z: a fixed start keeps tests' times reproducible.
  static constexpr WallTime kDefaultStart = WallTime(std::chrono::seconds(1704164645));
  // How long Advance waits, in real time, for other threads to take what
  // fell due: a broken test then fails instead of hanging.
  static constexpr Duration kHandshakeBound = std::chrono::seconds(10);

  explicit FakeClock(WallTime start = kDefaultStart)
      : wall_start_(start),
        // Any fixed point will do; far from zero so that subtracting a
        // timeout from MonoNow() stays meaningful.
        mono_start_(MonoTime(std::chrono::hours(24 * 365))),
        mono_now_(mono_start_) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime Now() override {
    std::lock_guard lock(mu_);
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(mono_now_ - mono_start_);
  }
  MonoTime MonoNow() override {
    std::lock_guard lock(mu_);
    return mono_now_;
  }
  ScheduledCall ScheduleAt(MonoTime when, std::function<void()> fn) override {
    return queue_->Add(when, std::move(fn));
  }

  std::shared_ptr<detail::TimerQueue> NewCallQueue() override {
    auto queue = std::make_shared<detail::TimerQueue>(added_);
    std::lock_guard lock(mu_);
    std::erase_if(owned_, [](const std::weak_ptr<detail::TimerQueue>& q) { return q.expired(); });
    owned_.push_back(queue);
    return queue;
  }

  void SleepUntil(Sleeper& sleeper, std::optional<MonoTime> deadline) override {
    if (!deadline) return sleeper.SleepSteady(std::nullopt);
    Waiter me{&sleeper};
    {
      std::lock_guard lock(mu_);
      if (mono_now_ >= *deadline) return;
      me.place = waiters_.emplace(*deadline, &me);
      if (sleeper.pending_timer()) ++pending_sleeps_;
    }
    Signal();
    sleeper.SleepSteady(std::nullopt);
    std::lock_guard lock(mu_);
    if (sleeper.pending_timer()) --pending_sleeps_;
    if (!me.woken_by_clock) {
      waiters_.erase(me.place);
    } else if (--waking_ == 0) {
      left_.notify_all();
    }
  }

  // Moves both times forward by `d`, stopping at each time something falls
  // due on the way, in time order: there the calls of this clock's own run
  // on this thread (calls they schedule within the span fire too, and during
  // each call Now() and MonoNow() read its due time), the sleeps due end,
  // and the queues made for owners' threads are waited for until their due
  // calls are taken and settled.
  void Advance(Duration d) {
    const MonoTime target = AddSaturating(MonoNow(), d);
    // Owners' calls due by then have been waited for; what is left of them
    // (a call put back for the same time, or one not taken in time) is
    // their owners' to take, and is not waited for again.
    std::optional<MonoTime> owners_through;
    for (;;) {
      const std::optional<MonoTime> next = NextDueBy(target, owners_through);
      const MonoTime at = MoveTo(next.value_or(target));
      WakeSleepersDueBy(at);
      std::shared_ptr<detail::ScheduledEntry> entry;
      {
        std::lock_guard queue_lock(queue_->mu);
        entry = queue_->PopDueLocked(at);
      }
      if (entry) {
        entry->Run();
        continue;
      }
      WaitForOwnersBy(at);
      owners_through = at;
      if (!next) return;
    }
  }

  // The number of calls scheduled and not yet run or stopped (timers,
  // tickers, context deadlines, the calls of queues made for owners) and of
  // Sleep()s waiting for their time (a worker's wait for its queue is not
  // one: the calls it waits for are counted).
  size_t PendingTimers() {
    size_t n = 0;
    for (const auto& q : Queues()) {
      std::lock_guard lock(q->mu);
      n += q->SizeLocked();
    }
    std::lock_guard lock(mu_);
    return n + pending_sleeps_;
  }

  // Waits until at least `n` are pending; false when `timeout` of real time
  // passes first (a broken test then fails instead of hanging).
  [[nodiscard]] bool BlockUntilTimers(size_t n, Duration timeout = std::chrono::seconds(10)) {
    return BlockUntil([&] { return PendingTimers() >= n; }, timeout);
  }

  // Waits until at least `n` threads are asleep on this clock until a time
  // of it (Sleep()s and workers' waits for their queues); false when
  // `timeout` of real time passes first.
  [[nodiscard]] bool BlockUntilSleepers(size_t n, Duration timeout = std::chrono::seconds(10)) {
    return BlockUntil(
        [&] {
          std::lock_guard lock(mu_);
          return waiters_.size() >= n;
        },
        timeout);
  }

 private:
  struct Waiter {
    Sleeper* sleeper;
    bool woken_by_clock = false;
    std::multimap<MonoTime, Waiter*>::iterator place{};
  };

  bool BlockUntil(const std::function<bool()>& done, Duration timeout) {
    const MonoTime give_up = AddSaturating(SteadyNow(), timeout);
    for (;;) {
      const std::uint32_t seen = added_->load(std::memory_order_acquire);
      if (done()) return true;
      if (!FutexWait(*added_, seen, give_up)) return done();
    }
  }

  void Signal() {
    added_->fetch_add(1, std::memory_order_release);
    FutexWakeAll(*added_);
  }

  // This clock's own queue first, then the live ones made for owners.
  std::vector<std::shared_ptr<detail::TimerQueue>> Queues() {
    std::vector<std::shared_ptr<detail::TimerQueue>> queues{queue_};
    std::lock_guard lock(mu_);
    for (const auto& weak : owned_) {
      if (auto q = weak.lock()) queues.push_back(std::move(q));
    }
    return queues;
  }

  // The earliest time, up to `target`, at which a call or a sleep is due;
  // of the owners' calls only those due after `owners_through`.
  std::optional<MonoTime> NextDueBy(MonoTime target, std::optional<MonoTime> owners_through) {
    std::optional<MonoTime> next;
    auto consider = [&](std::optional<MonoTime> t) {
      if (t && *t <= target && (!next || *t < *next)) next = t;
    };
    std::vector<std::shared_ptr<detail::TimerQueue>> queues = Queues();
    for (size_t i = 0; i < queues.size(); ++i) {
      detail::TimerQueue& q = *queues[i];
      std::lock_guard lock(q.mu);
      if (i == 0 || !owners_through) {
        if (i == 0 || !q.ClosedLocked()) consider(q.NextDueLocked());
      } else if (!q.ClosedLocked()) {
        consider(q.NextDueAfterLocked(*owners_through));
      }
    }
    std::lock_guard lock(mu_);
    if (!waiters_.empty()) consider(waiters_.begin()->first);
    return next;
  }

  // A time in the past is the present: time never goes back.
  MonoTime MoveTo(MonoTime t) {
    std::lock_guard lock(mu_);
    mono_now_ = std::max(mono_now_, t);
    return mono_now_;
  }

  void WakeSleepersDueBy(MonoTime at) {
    std::unique_lock lock(mu_);
    while (!waiters_.empty() && waiters_.begin()->first <= at) {
      Waiter* w = waiters_.begin()->second;
      waiters_.erase(waiters_.begin());
      w->woken_by_clock = true;
      ++waking_;
      w->sleeper->Wake();
    }
    if (!left_.wait_for(lock, kHandshakeBound, [this] { return waking_ == 0; })) {
      std::fputs("FakeClock::Advance: a woken sleeper did not wake\n", stderr);
    }
  }

  void WaitForOwnersBy(MonoTime at) {
    std::vector<std::shared_ptr<detail::TimerQueue>> queues = Queues();
    for (size_t i = 1; i < queues.size(); ++i) {
      detail::TimerQueue& q = *queues[i];
      std::unique_lock lock(q.mu);
      if (!q.settled.wait_for(lock, kHandshakeBound, [&] { return q.SettledLocked(at); })) {
        std::fputs("FakeClock::Advance: calls due on an owner's queue were not taken\n", stderr);
      }
    }
  }

  const std::shared_ptr<std::atomic<std::uint32_t>> added_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  const std::shared_ptr<detail::TimerQueue> queue_ = std::make_shared<detail::TimerQueue>(added_);
  std::mutex mu_;
  std::condition_variable left_;  // notified when the last sleeper Advance woke has left its sleep
  const WallTime wall_start_;
  const MonoTime mono_start_;
  MonoTime mono_now_;
  std::vector<std::weak_ptr<detail::TimerQueue>> owned_;
  std::multimap<MonoTime, Waiter*> waiters_;
  size_t pending_sleeps_ = 0;  // sleepers in SleepUntil that count as pending timers
  size_t waking_ = 0;
};

}  // namespace rarada::base
