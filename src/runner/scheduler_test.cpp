#include "runner/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fake_clock.h"
#include "tests/support/wait_until.h"

namespace rarada::runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts the runs under way and holds each one until the test opens it.
class Slots {
 public:
  // Called by a run: notes it, then blocks until Open (or a broken test's
  // ten seconds).
  void Hold() {
    std::unique_lock lock(mu_);
    ++running_;
    ++started_;
    most_ = std::max(most_, running_);
    cv_.notify_all();
    cv_.wait_for(lock, seconds(10), [this] { return open_; });
    --running_;
    ++finished_;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when `n` runs are not under way together within ten seconds.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return running_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return finished_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int started_ = 0;
  int finished_ = 0;
  int most_ = 0;
};

class HeldJob : public Scheduler::Job {
 public:
  explicit HeldJob(Slots& slots) : slots_(slots) {}
  void RunInSlot(base::Duration, Scheduler::Slot&) override { slots_.Hold(); }

 private:
  Slots& slots_;
};

// The queue and the slots. Time stands still: no worker leaves for idleness.
class SchedulerTest : public ::testing::Test {
 protected:
  static std::vector<std::shared_ptr<HeldJob>> Jobs(Slots& holder, int n) {
    std::vector<std::shared_ptr<HeldJob>> jobs;
    for (int i = 0; i < n; ++i) jobs.push_back(std::make_shared<HeldJob>(holder));
    return jobs;
  }

  base::FakeClock clock;
  Stats stats;
  Slots slots;
};

// Runs queued in one go each get a slot of their own while slots are free,
// even though only one idle worker is sent at a time.
TEST_F(SchedulerTest, RunsQueuedTogetherTakeEveryFreeSlot) {
  Slots again;  // outlives the workers, like the fixture's
  Scheduler scheduler(3, clock, stats);
  for (auto& job : Jobs(slots, 3)) (void)scheduler.Enqueue(job);
  EXPECT_TRUE(slots.WaitRunning(3));
  EXPECT_EQ(scheduler.Threads(), 3u);
  slots.Open();
  ASSERT_TRUE(slots.WaitFinished(3));

  // The same again on the workers now idle: no thread more.
  for (auto& job : Jobs(again, 3)) (void)scheduler.Enqueue(job);
  EXPECT_TRUE(again.WaitRunning(3));
  EXPECT_EQ(scheduler.Threads(), 3u);
  again.Open();
  EXPECT_TRUE(again.WaitFinished(3));
}

TEST_F(SchedulerTest, RunsBeyondTheSlotsWaitTheirTurn) {
  Scheduler scheduler(2, clock, stats);
  auto jobs = Jobs(slots, 6);
  for (auto& job : jobs) (void)scheduler.Enqueue(job);
  ASSERT_TRUE(slots.WaitRunning(2));
  EXPECT_EQ(stats.queue_depth_now.load(), 4);  // taken only as slots free up
  slots.Open();
  ASSERT_TRUE(slots.WaitFinished(6));
  EXPECT_EQ(slots.Most(), 2);
  EXPECT_EQ(scheduler.Threads(), 2u);
  EXPECT_EQ(stats.queue_depth_now.load(), 0);
}

// A run that gives its slot back and goes on working.
class ReleasingJob : public Scheduler::Job {
 public:
  explicit ReleasingJob(Slots& after) : after_(after) {}
  void RunInSlot(base::Duration, Scheduler::Slot& slot) override {
    slot.Release();
    slot.Release();  // only the first counts
    after_.Hold();
  }

 private:
  Slots& after_;
};

TEST_F(SchedulerTest, ARunThatReleasedItsSlotLetsTheNextRunBesideIt) {
  Slots after;
  Scheduler scheduler(1, clock, stats);
  auto releasing = std::make_shared<ReleasingJob>(after);
  (void)scheduler.Enqueue(releasing);
  ASSERT_TRUE(after.WaitRunning(1));
  auto jobs = Jobs(slots, 2);
  for (auto& job : jobs) (void)scheduler.Enqueue(job);
  // The freed slot is taken while the first worker is still busy; the
  // third run still waits for it.
  ASSERT_TRUE(slots.WaitRunning(1));
  EXPECT_EQ(stats.queue_depth_now.load(), 1);
  EXPECT_EQ(scheduler.Threads(), 2u);
  slots.Open();
  after.Open();
  ASSERT_TRUE(slots.WaitFinished(2));
  EXPECT_EQ(slots.Most(), 1);
}

TEST_F(SchedulerTest, WithdrawnAndStoppedRunsNeverRun) {
  Scheduler scheduler(1, clock, stats);
  auto jobs = Jobs(slots, 3);
  (void)scheduler.Enqueue(jobs[0]);
  ASSERT_TRUE(slots.WaitRunning(1));
  (void)scheduler.Enqueue(jobs[1]);
  (void)scheduler.Enqueue(jobs[1]);  // already queued: once is all
  EXPECT_EQ(stats.queue_depth_now.load(), 1);
  EXPECT_FALSE(scheduler.Withdraw(*jobs[0]));  // a worker has it
  EXPECT_TRUE(scheduler.Withdraw(*jobs[1]));
  EXPECT_FALSE(scheduler.Withdraw(*jobs[1]));
  EXPECT_EQ(stats.queue_depth_now.load(), 0);

  slots.Open();
  scheduler.Stop();  // lets the running one finish
  EXPECT_EQ(scheduler.Threads(), 0u);
  (void)scheduler.Enqueue(jobs[2]);
  EXPECT_EQ(scheduler.Threads(), 0u);
  EXPECT_EQ(slots.Started(), 1);
  EXPECT_EQ(stats.queue_depth_now.load(), 0);
}


// A latch for what a beat or a run did, and when on the clock, read from
// the test's thread.
class Seen {
 public:
  explicit Seen(base::Clock& clock) : clock_(clock) {}
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    threads_[what] = std::this_thread::get_id();
    at_[what] = clock_.MonoNow();
    cv_.notify_all();
  }
  // False when `what` has not happened within ten seconds.
  bool Wait(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return threads_.contains(what); });
  }
  std::jthread::id Thread(const std::string& what) {
    std::lock_guard lock(mu_);
    return threads_.at(what);
  }
  base::MonoTime At(const std::string& what) {
    std::lock_guard lock(mu_);
    return at_.at(what);
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::jthread::id> threads_;
  std::map<std::string, base::MonoTime> at_;
};

class NotingJob : public Scheduler::Job {
 public:
  NotingJob(Seen& seen, std::string name) : seen_(seen), name_(std::move(name)) {}
  void RunInSlot(base::Duration, Scheduler::Slot&) override { seen_.Note(name_); }

 private:
  Seen& seen_;
  std::string name_;
};

// Notes each of its runs in turn: "run 1", "run 2", ...
class CountingJob : public Scheduler::Job {
 public:
  explicit CountingJob(Seen& seen) : seen_(seen) {}
  void RunInSlot(base::Duration, Scheduler::Slot&) override { seen_.Note("run " + std::to_string(++runs_)); }

 private:
  Seen& seen_;
  std::atomic<int> runs_{0};
};

// The beats on the test's clock, which drives the workers' own waits: each
// Advance returns once the beats it made due have run. Real waits are for
// runs and threads only (ten seconds at most), never for time to pass.
class SchedulerBeatsTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  Stats stats;
  Seen seen{clock};
  Slots slots;
};

// A beat at `due` that notes "beat" and queues `job`.
base::ScheduledCall NoteBeatAndQueue(Scheduler& scheduler, Seen& seen, base::MonoTime due,
                                     std::shared_ptr<Scheduler::Job> job) {
  return scheduler.ScheduleAt(due, [&scheduler, &seen, job] {
    seen.Note("beat");
    (void)scheduler.Enqueue(job);
  });
}

// The worker that waited for a beat runs the run the beat queued: no second
// thread is woken for it. On the system clock too, whose time the workers
// wait for in the kernel.
TEST(SchedulerSystemClockTest, TheWorkerThatWakesForABeatRunsItsRun) {
  base::Clock& clock = base::SystemClock();
  Stats stats;
  Seen seen(clock);
  Scheduler scheduler(4, clock, stats);
  auto job = std::make_shared<NotingJob>(seen, "run");
  base::MonoTime due = clock.MonoNow() + milliseconds(2);
  base::ScheduledCall beat = NoteBeatAndQueue(scheduler, seen, due, job);
  ASSERT_TRUE(seen.Wait("run"));
  EXPECT_GE(seen.At("beat"), due);
  EXPECT_EQ(seen.Thread("beat"), seen.Thread("run"));
  EXPECT_EQ(scheduler.Threads(), 1u);
}

TEST_F(SchedulerBeatsTest, TheWorkerThatWakesForABeatRunsItsRun) {
  Scheduler scheduler(4, clock, stats);
  auto job = std::make_shared<NotingJob>(seen, "run");
  base::MonoTime due = clock.MonoNow() + seconds(2);
  base::ScheduledCall beat = NoteBeatAndQueue(scheduler, seen, due, job);
  clock.Advance(seconds(1));
  EXPECT_EQ(scheduler.Threads(), 1u);  // started to watch it
  clock.Advance(seconds(1));
  ASSERT_TRUE(seen.Wait("run"));
  EXPECT_EQ(seen.At("beat"), due);
  EXPECT_EQ(seen.Thread("beat"), seen.Thread("run"));
  EXPECT_EQ(scheduler.Threads(), 1u);
}

// A lone check: its beat arms its next beat and queues its run. The worker
// that woke for the beat runs the run and is back in time to watch the next
// beat itself, so no other worker is started or woken for a beat of the
// run's own, and each beat costs one wake-up.
TEST_F(SchedulerBeatsTest, ARunsOwnNextBeatWakesNoOtherWorker) {
  Scheduler scheduler(4, clock, stats);
  auto job = std::make_shared<CountingJob>(seen);
  base::ScheduledCall next;  // only ever set on the worker running the beat
  std::function<void()> beat = [&] {
    next = scheduler.ScheduleAt(clock.MonoNow() + seconds(60), beat, job.get());
    (void)scheduler.Enqueue(job);
  };
  const base::MonoTime start = clock.MonoNow();
  base::ScheduledCall first = scheduler.ScheduleAt(start, beat, job.get());
  for (int run = 1; run <= 5; ++run) {
    if (run > 1) clock.Advance(seconds(60));
    ASSERT_TRUE(seen.Wait("run " + std::to_string(run))) << "run " << run;
    EXPECT_EQ(seen.At("run " + std::to_string(run)), start + (run - 1) * seconds(60)) << "run " << run;
    EXPECT_EQ(seen.Thread("run " + std::to_string(run)), seen.Thread("run 1")) << "run " << run;
  }
  EXPECT_EQ(scheduler.Threads(), 1u);
  scheduler.Stop();  // before `next` goes: no beat is running then
}

// A beat that falls due while a long run holds the only slot still runs on
// time (its run then waits for the slot), and so does a beat scheduled
// before the one an idle worker already waits for.
TEST_F(SchedulerBeatsTest, BeatsRunOnTimeBesideALongRunAndBeforeALaterBeat) {
  Scheduler scheduler(1, clock, stats);
  auto held = std::make_shared<HeldJob>(slots);
  auto queued = std::make_shared<NotingJob>(seen, "queued run");
  base::MonoTime now = clock.MonoNow();
  base::ScheduledCall first = scheduler.ScheduleAt(now, [&] { (void)scheduler.Enqueue(held); });
  base::ScheduledCall second = scheduler.ScheduleAt(now + seconds(5), [&] {
    (void)scheduler.Enqueue(queued);
    seen.Note("second");
  });
  ASSERT_TRUE(slots.WaitRunning(1));
  clock.Advance(seconds(5));
  EXPECT_EQ(seen.At("second"), now + seconds(5));
  EXPECT_EQ(stats.queue_depth_now.load(), 1);  // its run waits for the held slot

  base::ScheduledCall late = scheduler.ScheduleAt(clock.MonoNow() + std::chrono::hours(1), [&] { seen.Note("late"); });
  base::ScheduledCall soon = scheduler.ScheduleAt(clock.MonoNow() + seconds(1), [&] { seen.Note("soon"); });
  clock.Advance(seconds(1));
  EXPECT_EQ(seen.At("soon"), now + seconds(6));

  slots.Open();
  ASSERT_TRUE(seen.Wait("queued run"));
  EXPECT_TRUE(late.Stop());  // kept from running
  EXPECT_LE(scheduler.Threads(), 2u);
  scheduler.Stop();
  EXPECT_EQ(scheduler.Threads(), 0u);
  base::ScheduledCall after = scheduler.ScheduleAt(clock.MonoNow(), [&] { seen.Note("after stop"); });
  EXPECT_FALSE(after.Stop());  // nothing was scheduled
  EXPECT_EQ(scheduler.Threads(), 0u);
}

// True once the pool has `n` threads, within ten seconds: the workers leave
// on their own threads, so the test can only look until they have.
bool WaitThreads(Scheduler& scheduler, std::size_t n) {
  auto give_up = base::SteadyNow() + seconds(10);
  while (scheduler.Threads() != n) {
    if (base::SteadyNow() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The workers a burst started leave once they have nothing to run or watch,
// but for the one that watches a pending beat; the next burst starts them
// again, and their runs still take every free slot.
TEST_F(SchedulerBeatsTest, APoolGrownByABurstShrinksOnceIdle) {
  Slots again;  // outlives the workers, like the fixture's
  Scheduler scheduler(3, clock, stats, base::Duration::zero());
  std::vector<std::shared_ptr<HeldJob>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(std::make_shared<HeldJob>(slots));
  for (auto& job : jobs) (void)scheduler.Enqueue(job);
  ASSERT_TRUE(slots.WaitRunning(3));
  EXPECT_EQ(scheduler.Threads(), 3u);
  base::ScheduledCall late = scheduler.ScheduleAt(clock.MonoNow() + std::chrono::hours(1), [&] { seen.Note("late"); });
  slots.Open();
  ASSERT_TRUE(slots.WaitFinished(3));
  EXPECT_TRUE(WaitThreads(scheduler, 1));

  std::vector<std::shared_ptr<HeldJob>> more;
  for (int i = 0; i < 3; ++i) more.push_back(std::make_shared<HeldJob>(again));
  for (auto& job : more) (void)scheduler.Enqueue(job);
  EXPECT_TRUE(again.WaitRunning(3));
  EXPECT_LE(scheduler.Threads(), 6u);
  again.Open();
  EXPECT_TRUE(again.WaitFinished(3));
  EXPECT_TRUE(late.Stop());  // watched, never run
  scheduler.Stop();
  EXPECT_EQ(scheduler.Threads(), 0u);
}

// A worker left with nothing to run or watch leaves after its idle time,
// and a beat scheduled after that starts one again.
TEST_F(SchedulerBeatsTest, AnIdleWorkerLeavesAfterItsIdleTimeAndABeatBringsOneBack) {
  Scheduler scheduler(2, clock, stats, seconds(20));
  (void)scheduler.Enqueue(std::make_shared<NotingJob>(seen, "run"));
  ASSERT_TRUE(seen.Wait("run"));
  ASSERT_TRUE(clock.BlockUntilSleepers(1));  // its idle wait
  clock.Advance(seconds(19));
  EXPECT_EQ(scheduler.Threads(), 1u);
  clock.Advance(seconds(1));
  EXPECT_TRUE(WaitThreads(scheduler, 0));

  auto job = std::make_shared<NotingJob>(seen, "beat's run");
  base::ScheduledCall beat = scheduler.ScheduleAt(clock.MonoNow() + seconds(20), [&] { (void)scheduler.Enqueue(job); });
  clock.Advance(seconds(20));
  ASSERT_TRUE(seen.Wait("beat's run"));
  ASSERT_TRUE(clock.BlockUntilSleepers(1));
  clock.Advance(seconds(20));
  EXPECT_TRUE(WaitThreads(scheduler, 0));
  scheduler.Stop();
}

// Stopped while a run holds the only slot, another waits for it and a beat
// is pending: the running one finishes, the rest never run, even once the
// beat's time has passed.
TEST_F(SchedulerBeatsTest, StopWithRunsAndBeatsPendingRunsNoneOfThem) {
  Scheduler scheduler(1, clock, stats);
  auto held = std::make_shared<HeldJob>(slots);
  auto waiting = std::make_shared<HeldJob>(slots);
  base::ScheduledCall first = scheduler.ScheduleAt(clock.MonoNow(), [&] {
    (void)scheduler.Enqueue(held);
    (void)scheduler.Enqueue(waiting);
  });
  ASSERT_TRUE(slots.WaitRunning(1));
  ASSERT_EQ(stats.queue_depth_now.load(), 1);
  base::ScheduledCall pending = scheduler.ScheduleAt(clock.MonoNow() + seconds(1), [&] { seen.Note("pending beat"); });

  std::jthread stopper([&] { scheduler.Stop(); });
  // The stop has emptied the queue; it waits for the held run.
  ASSERT_TRUE(rarada::testing::WaitUntil([&] { return stats.queue_depth_now.load() == 0; }));
  clock.Advance(seconds(2));
  slots.Open();
  stopper.join();
  EXPECT_EQ(scheduler.Threads(), 0u);
  EXPECT_EQ(slots.Started(), 1);  // the waiting run never started
  EXPECT_TRUE(pending.Stop());  // kept from running
  (void)scheduler.Enqueue(waiting);
  EXPECT_EQ(scheduler.Threads(), 0u);
  EXPECT_EQ(stats.queue_depth_now.load(), 0);
}

// A beat that calls its own handle's Again from inside its run; the handle
// is set and taken under a lock of its own, as a check task keeps its beat.
class RearmingBeat {
 public:
  // Schedules the first run at `first`; each run asks for the next at
  // next(run), or for none when it gives nothing, and then calls
  // after_again with its handle, when given.
  RearmingBeat(Scheduler& scheduler, base::MonoTime first,
               std::function<std::optional<base::MonoTime>(int run)> next,
               std::function<void(base::ScheduledCall&)> after_again = {})
      : clock_(scheduler.clock()), next_(std::move(next)), after_again_(std::move(after_again)) {
    std::lock_guard lock(mu_);
    due_ = first;
    call_ = scheduler.ScheduleAt(first, [this] { Run(); });
  }
  ~RearmingBeat() { Stop(); }

  // Stops the beat from the caller's thread, as Cancel does: taken out
  // under the lock, stopped outside it. True when no run was under way
  // once the stop returned.
  bool Stop() {
    base::ScheduledCall call;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      call = std::move(call_);
    }
    (void)call.Stop();
    const bool idle = !inside_.load();
    stop_returned_.store(true);
    return idle;
  }
  int Runs() const { return runs_.load(); }
  // A run that began after the stop had returned.
  bool RanAfterStop() const { return ran_after_stop_.load(); }
  // Each run's time beside the time it was due.
  std::vector<std::pair<base::MonoTime, base::MonoTime>> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::atomic<int> again_refused{0};

 private:
  void Run() {
    if (stop_returned_.load()) ran_after_stop_.store(true);
    inside_.store(true);
    std::lock_guard lock(mu_);
    if (stopped_) {
      inside_.store(false);
      return;
    }
    const int run = ++runs_;
    times_.emplace_back(clock_.MonoNow(), due_);
    if (std::optional<base::MonoTime> next = next_(run)) {
      due_ = *next;
      if (!call_.Again(*next)) ++again_refused;
      if (after_again_) after_again_(call_);
    }
    inside_.store(false);
  }

  base::Clock& clock_;
  const std::function<std::optional<base::MonoTime>(int)> next_;
  const std::function<void(base::ScheduledCall&)> after_again_;
  std::mutex mu_;
  base::ScheduledCall call_;
  base::MonoTime due_{};
  bool stopped_ = false;
  std::vector<std::pair<base::MonoTime, base::MonoTime>> times_;
  std::atomic<int> runs_{0};
  std::atomic<bool> inside_{false};
  std::atomic<bool> stop_returned_{false};
  std::atomic<bool> ran_after_stop_{false};
};

// A beat armed again from inside its run runs once more at each new time,
// never before it, and not after its last.
TEST_F(SchedulerBeatsTest, ABeatArmedAgainFromItsRunRunsAtEachNewTime) {
  Scheduler scheduler(2, clock, stats);
  const base::MonoTime start = clock.MonoNow();
  RearmingBeat beat(scheduler, start + seconds(1), [&](int run) -> std::optional<base::MonoTime> {
    if (run >= 4) return std::nullopt;
    return clock.MonoNow() + seconds(2);
  });
  for (int i = 0; i < 8; ++i) clock.Advance(seconds(1));
  scheduler.Stop();  // every run is over
  EXPECT_EQ(beat.Runs(), 4);
  EXPECT_EQ(beat.again_refused.load(), 0);
  std::vector<std::pair<base::MonoTime, base::MonoTime>> want;
  for (int run = 0; run < 4; ++run) {
    const base::MonoTime due = start + seconds(1 + 2 * run);
    want.emplace_back(due, due);
  }
  EXPECT_EQ(beat.Times(), want);
}

// Stopped from inside the run that armed it again, a beat runs no more: a
// later beat runs, and the stopped one, due before it, never ran again.
TEST_F(SchedulerBeatsTest, AStopFromInsideTheRunThatArmedItAgainEndsTheBeat) {
  Scheduler scheduler(2, clock, stats);
  RearmingBeat beat(
      scheduler, clock.MonoNow(), [&](int) { return clock.MonoNow() + seconds(1); },
      [](base::ScheduledCall& call) { EXPECT_FALSE(call.Stop()); });
  clock.Advance(seconds(0));
  EXPECT_EQ(beat.Runs(), 1);
  base::ScheduledCall later = scheduler.ScheduleAt(clock.MonoNow() + seconds(20), [&] { seen.Note("later"); });
  clock.Advance(seconds(20));
  ASSERT_TRUE(seen.Wait("later"));
  scheduler.Stop();
  EXPECT_EQ(beat.Runs(), 1);
}

// Outside the call's run, Again refuses, so the caller schedules a new call.
TEST_F(SchedulerBeatsTest, AgainRefusesOutsideTheRun) {
  Scheduler scheduler(1, clock, stats);
  base::ScheduledCall call = scheduler.ScheduleAt(clock.MonoNow() + seconds(60), [] {});
  EXPECT_FALSE(call.Again(clock.MonoNow()));
  EXPECT_TRUE(call.Stop());
}

// A stop from another thread racing a beat that arms itself again at once,
// run after run: once the stop returns, no run is under way and none begins
// later, whether the stop found the beat running or waiting.
TEST_F(SchedulerBeatsTest, AStopRacingABeatThatKeepsArmingItselfOutlastsItsRunAndEndsIt) {
  for (int round = 0; round < 300; ++round) {
    Scheduler scheduler(2, clock, stats);
    RearmingBeat beat(scheduler, clock.MonoNow(), [&](int) { return clock.MonoNow(); });
    ASSERT_TRUE(rarada::testing::WaitUntil([&] { return beat.Runs() >= 1 + round % 3; })) << "round " << round;
    ASSERT_TRUE(beat.Stop()) << "round " << round;
    const int runs = beat.Runs();
    scheduler.Stop();
    ASSERT_EQ(beat.Runs(), runs) << "round " << round;
    ASSERT_FALSE(beat.RanAfterStop()) << "round " << round;
  }
}

}  // namespace
}  // namespace rarada::runner
