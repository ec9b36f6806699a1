// The clock every sleep, timer, ticker, timeout and back-off goes through:
// wall and monotonic time and calls scheduled on the monotonic scale.
// Production uses SystemClock(); tests use FakeClock, whose time moves only
// when the test advances it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {

namespace detail {
struct ScheduledEntry;
class TimerQueue;
class ContextNode;
}  // namespace detail

class Sleeper;

// A call scheduled on a clock. Destroying the handle stops the call, so a
// callback never outlives the owner that scheduled it.
class [[nodiscard]] ScheduledCall {
 public:
  ScheduledCall() = default;
  explicit ScheduledCall(std::shared_ptr<detail::ScheduledEntry> entry) : entry_(std::move(entry)) {}
  ScheduledCall(ScheduledCall&&) noexcept = default;
  ScheduledCall& operator=(ScheduledCall&& other) noexcept;
  ScheduledCall(const ScheduledCall&) = delete;
  ScheduledCall& operator=(const ScheduledCall&) = delete;
  ~ScheduledCall() { Stop(); }

  // True when this call kept the function from running. When it is already
  // running on another thread, waits for it to return; from inside the
  // function itself, returns at once. Never call it while holding a lock the
  // function takes.
  bool Stop();

  // From inside the function's own run: asks for the same call to run once
  // more at `when`, without a new one being made; false where the call's
  // scheduler does not put calls back (the caller then schedules a new one)
  // or outside its run. A Stop after it (from inside the run too) stops the
  // next run.
  bool Again(MonoTime when);

 private:
  std::shared_ptr<detail::ScheduledEntry> entry_;
};

class Timer;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime Now() = 0;
  virtual MonoTime MonoNow() = 0;

  // Runs `fn` once the monotonic time reaches `when`: on the clock's timer
  // thread (SystemClock; one thread for all its calls, so `fn` must be quick)
  // or inside FakeClock::Advance. A `when` already past runs it soon.
  // The clock must outlive the calls it schedules.
  virtual ScheduledCall ScheduleAt(MonoTime when, std::function<void()> fn) = 0;

  // A queue of calls for an owner whose own threads wait for them and run
  // them (with ScheduledCall::Again honoured), rather than this clock's:
  // they sleep with SleepUntil until the earliest is due. FakeClock::Advance
  // waits for its due calls to be taken and settled, as it runs its own.
  virtual std::shared_ptr<detail::TimerQueue> NewCallQueue() = 0;

  // `sleeper`'s sleep (Sleeper::Sleep): ended by its Wake, or once this
  // clock's monotonic time reaches `deadline` (none: no end of its own).
  virtual void SleepUntil(Sleeper& sleeper, std::optional<MonoTime> deadline) = 0;

  ScheduledCall AfterFunc(Duration d, std::function<void()> fn) { return ScheduleAt(AddSaturating(MonoNow(), d), std::move(fn)); }

  // A timer that delivers Now() on its channel once `d` has passed.
  Timer NewTimer(Duration d);

  // Waits `d` on this clock; ends early with the context's error.
  Expected<void> Sleep(const Context& ctx, Duration d);

 protected:
  // True when MonoNow() is std::chrono::steady_clock's own time, the time
  // the kernel's poll timeouts count: a context's poll()-based waits may
  // then end themselves at its deadlines, with no call scheduled for them.
  // The contexts' own affair; everything else takes the clock's calls and
  // sleeps, which need no such question.
  virtual bool MonoIsSteady() const { return false; }

 private:
  friend class detail::ContextNode;
};

// The process's real clock (system_clock and steady_clock) with its one
// timer thread, started on first use. Its calls run up to about a
// millisecond after their time, so that calls due close together share one
// wake-up.
Clock& SystemClock();

// The system's monotonic time: SystemClock().MonoNow() without the virtual
// call, on the scale the kernel's poll timeouts and the connections'
// deadlines count. What code bound to that scale by design reads.
MonoTime SteadyNow();

// A deadline as sd-bus and other C libraries give theirs, in microseconds
// on the kernel's monotonic clock (CLOCK_MONOTONIC), with UINT64_MAX for
// none: as a time on the steady scale, for PollTimeoutMs. Such a deadline
// is the library's own and counts the kernel's time on every clock.
std::optional<MonoTime> SteadyFromMonotonicMicros(std::uint64_t usec);

// A one-shot timer whose firing is a value on C(), so it can be a Select
// case: base::RecvCase(timer.C()). Destroying it stops it.
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept = default;

  // Capacity 1; receives the clock's wall time when the timer fires.
  const Chan<WallTime>& C() const { return c_; }

  // True when this kept the timer from firing. Drops a firing not yet
  // received, so C() gives nothing stale afterwards.
  bool Stop();
  // Stops the timer (as Stop does) and arms it again to fire after `d`.
  void Reset(Duration d);

 private:
  void Arm(Duration d);

  Clock* clock_;
  Chan<WallTime> c_{1};
  ScheduledCall call_;
};

}  // namespace rarada::base
