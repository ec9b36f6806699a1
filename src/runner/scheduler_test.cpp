#include "runner/scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_clock.h"

namespace rarada::runner {
namespace {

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

}  // namespace
}  // namespace rarada::runner
