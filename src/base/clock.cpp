#include "base/clock.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/sleeper.h"
#include "base/timer_queue.h"

namespace rarada::base {

ScheduledCall& ScheduledCall::operator=(ScheduledCall&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool ScheduledCall::Stop() {
  if (!entry_) return false;
  std::shared_ptr<detail::ScheduledEntry> entry = std::move(entry_);
  bool stopped = entry->gate.Stop();
  if (stopped) {
    if (auto queue = entry->queue.lock()) queue->Remove(*entry);
  } else if (entry->gate.RunningHere()) {
    entry->again.reset();  // from inside its own run: no next run either
  }
  return stopped;
}

bool ScheduledCall::Again(MonoTime when) {
  if (!entry_ || !entry_->reusable || !entry_->gate.RunningHere()) return false;
  entry_->again = when;
  return true;
}

Timer Clock::NewTimer(Duration d) { return Timer(*this, d); }

Expected<void> Clock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return Fail(err);
  if (d <= Duration::zero()) return {};
  const MonoTime until = AddSaturating(MonoNow(), d);
  // The sleep is the clock's own (the kernel's timed wait on the system
  // clock, a wait Advance ends on a test's), cut short by the context's end.
  Sleeper sleeper(/*pending_timer=*/true);
  const AfterFuncHandle on_end = ctx.AfterFunc([&sleeper] { sleeper.Wake(); });
  for (;;) {
    sleeper.Prepare();
    // Ordered before the looks below, against the end's look at the sleeper.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ctx.Done()) return Fail(ctx.Err());
    if (MonoNow() >= until) return {};
    sleeper.Sleep(*this, until);
  }
}

namespace {

// How late the kernel may end the timer thread's waits. Calls due within it
// of each other then share one wake-up of the thread (and of the workers
// they hand runs to): with thousands of checks spread over their interval,
// that is most of the agent's idle CPU. A millisecond is small beside the
// timeouts, intervals and back-offs these calls serve.
constexpr std::chrono::nanoseconds kTimerSlack = std::chrono::milliseconds(1);

// The real clock. Its calls run on one thread, started with the first call
// scheduled; the object lives for the whole process, so the thread never has
// to be joined during static destruction.
class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime MonoNow() override { return SteadyNow(); }
  bool MonoIsSteady() const override { return true; }

  ScheduledCall ScheduleAt(MonoTime when, std::function<void()> fn) override {
    std::call_once(started_, [this] { thread_ = std::jthread([this] { Loop(); }); });
    return queue_->Add(when, std::move(fn));
  }

  std::shared_ptr<detail::TimerQueue> NewCallQueue() override { return std::make_shared<detail::TimerQueue>(); }

  // This clock's time is the kernel's: the sleep is the kernel's alone.
  void SleepUntil(Sleeper& sleeper, std::optional<MonoTime> deadline) override { sleeper.SleepSteady(deadline); }

 private:
  void Loop() {
    // Best effort: without it the calls only run closer to their time.
    (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(kTimerSlack.count()), 0, 0, 0);
    std::unique_lock lock(queue_->mu);
    for (;;) {
      std::optional<MonoTime> next = queue_->NextDueLocked();
      if (!next || *next > MonoNow()) {
        queue_->sleeping_until = next ? *next : MonoTime::max();
        if (next) {
          queue_->sooner.wait_until(lock, *next);
        } else {
          queue_->sooner.wait(lock);
        }
        queue_->sleeping_until = MonoTime::min();
        continue;
      }
      std::shared_ptr<detail::ScheduledEntry> entry = queue_->PopDueLocked(MonoNow());
      if (!entry) continue;
      lock.unlock();
      entry->Run();
      entry.reset();
      lock.lock();
    }
  }

  std::shared_ptr<detail::TimerQueue> queue_ = std::make_shared<detail::TimerQueue>();
  std::once_flag started_;
  std::jthread thread_;
};

}  // namespace

MonoTime SteadyNow() { return std::chrono::steady_clock::now(); }

std::optional<MonoTime> SteadyFromMonotonicMicros(std::uint64_t usec) {
  if (usec == UINT64_MAX) return std::nullopt;
  // steady_clock counts CLOCK_MONOTONIC from its origin: the same scale.
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::microseconds>(MonoTime::max().time_since_epoch());
  if (usec >= static_cast<std::uint64_t>(kLast.count())) return MonoTime::max();
  return MonoTime(std::chrono::microseconds(static_cast<std::int64_t>(usec)));
}

Clock& SystemClock() {
  // Never destroyed: contexts and timers may use it until the process ends.
  static RealClock* const clock = new RealClock();
  return *clock;
}

Timer::Timer(Clock& clock, Duration d) : clock_(&clock) { Arm(d); }

void Timer::Arm(Duration d) {
  call_ = clock_->AfterFunc(d, [c = c_, clock = clock_] { (void)c.TrySend(clock->Now()); });
}

bool Timer::Stop() {
  bool stopped = call_.Stop();
  (void)c_.TryRecv();
  return stopped;
}

void Timer::Reset(Duration d) {
  Stop();
  Arm(d);
}

}  // namespace rarada::base
