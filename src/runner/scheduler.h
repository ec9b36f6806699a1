// The slots of `agent.max_concurrent`: check runs queue here first come,
// first served, and run on a small pool of worker threads, so thousands of
// checks cost a handful of threads. A run gives its slot back as soon as
// its check returns, and its worker finishes the run's report outside the
// slot; so the pool may grow to twice the slots, and a worker thread is
// started only when a run waits for a free slot and every started one is
// busy. At most one idle worker is on its way to the queue at a time; the
// one that takes a run sends the next if more wait, so a burst of quick
// runs wakes few threads; a worker left with nothing to do or watch for a
// while leaves, so the pool shrinks again after a burst.
//
// The checks' beats wait here too, in a queue the clock made for the
// workers (on a test's clock, its Advance wakes them), and idle workers
// wait for them: one until the earliest beat, one more until the next, so
// the thread that wakes at a beat's time runs that check itself, with no
// timer thread handing it over, and the next beat already has its watcher
// when the run starts. A watcher is sent for an uncovered beat only when a
// run would otherwise leave it unwatched.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/intrusive_list.h"
#include "base/timer_queue.h"
#include "base/sleeper.h"
#include "runner/stats.h"

namespace rarada::runner {

class Scheduler {
 public:
  class Slot;

  // One check run waiting for, or holding, a slot.
  class Job {
   public:
    virtual ~Job() = default;
    // On a worker, holding `slot` until it calls slot.Release() (or
    // returns); `waited` is the time spent queued.
    virtual void RunInSlot(base::Duration waited, Slot& slot) = 0;

   private:
    friend class Scheduler;
    // Guarded by the scheduler's mutex. The queue is linked through its
    // jobs, each holding itself while it waits (so `held_` is set exactly
    // while it is queued), and a run queues without an allocation of its own.
    std::shared_ptr<Job> held_;
    base::ListLink<Job> link_;
    base::MonoTime enqueued_at_{};
  };

  // `slots` of at least 1. `clock` and `stats` outlive the scheduler. A
  // worker with nothing to do or watch for `retire_after` leaves.
  Scheduler(std::size_t slots, base::Clock& clock, Stats& stats,
            base::Duration retire_after = std::chrono::seconds(10));
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The clock whose time every call given to ScheduleAt waits for.
  base::Clock& clock() const { return clock_; }

  // The wake-up of an idle worker sent to the queue, given when this is
  // destroyed. Whoever queues a run while holding a lock that the run takes
  // keeps it until that lock is released, so the worker does not wake only
  // to block on the lock at once. Must not outlive the scheduler.
  class [[nodiscard]] Wake {
   public:
    Wake() = default;
    Wake(Wake&& other) noexcept : sleeper_(std::exchange(other.sleeper_, nullptr)) {}
    Wake& operator=(Wake&& other) noexcept {
      if (this != &other) {
        Notify();
        sleeper_ = std::exchange(other.sleeper_, nullptr);
      }
      return *this;
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() { Notify(); }

   private:
    friend class Scheduler;
    explicit Wake(base::Sleeper* sleeper) : sleeper_(sleeper) {}
    void Notify() {
      if (sleeper_) std::exchange(sleeper_, nullptr)->Wake();
    }
    base::Sleeper* sleeper_ = nullptr;
  };

  // The slot a running job holds, counted in the scheduler's slots held
  // from the worker's taking the run until Release or, at the latest, the
  // end of the run, when its worker drops it with the scheduler's mutex held.
  class Slot {
   public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // Gives the slot to the next queued run; only the first call counts.
    void Release();

   private:
    friend class Scheduler;
    // With the scheduler's mutex held.
    explicit Slot(Scheduler& scheduler);
    Scheduler& scheduler_;
    bool held_ = true;
  };

  // Runs `fn` once the clock's monotonic time reaches `when`, on the worker
  // that waited for it, which then takes the run `fn` queued itself (`fn`
  // must be quick and must not block). After Stop, never. A beat
  // of `owner` (the job it queues) needs no watcher while that job runs, as
  // it could only find its job still busy: so a run's own next beat costs
  // no other worker a wake-up.
  base::ScheduledCall ScheduleAt(base::MonoTime when, std::function<void()> fn, const Job* owner = nullptr);

  // Queues a run (the design's "start waiting for a slot"); a job is queued
  // at most once at a time.
  Wake Enqueue(std::shared_ptr<Job> job);
  // Takes the job out of the queue when it still waits there: true then.
  // False when a worker already took it (the job then sees its own end).
  bool Withdraw(Job& job);
  // Lets running jobs finish and joins the workers; later Enqueues run nothing.
  void Stop();

  std::size_t Threads();

 private:
  struct Worker {
    base::Sleeper sleeper;
    std::optional<base::MonoTime> watch;  // while idle: the beat it waits for
    bool sent = false;                    // woken by another to take a run or a beat
    bool retired = false;                 // its thread has left, or is leaving: joinable, not counted
    std::jthread thread;  // asked to stop by Stop, under mu_
  };

  // A worker's count among those on their way to the queues, which it
  // holds from its start or its being sent until it takes a run or waits
  // again, and gives back at the latest when it leaves. Made and used with
  // mu_ held.
  class OnItsWay {
   public:
    explicit OnItsWay(Scheduler& scheduler) : scheduler_(scheduler) {}  // counted by whoever started it
    OnItsWay(const OnItsWay&) = delete;
    OnItsWay& operator=(const OnItsWay&) = delete;
    ~OnItsWay() { Leave(); }
    void Leave();
    // Back on its way: counted again by itself, or by whoever sent it.
    void Return();
    void Sent() { held_ = true; }

   private:
    Scheduler& scheduler_;
    bool held_ = true;
  };

  // A worker's life: due beats first, then queued runs, else an idle wait.
  void Work(std::stop_token stop, Worker& me);
  // With mu_ held, as on return: runs the earliest due beat; false when none is due.
  bool RunDueBeat(std::unique_lock<std::mutex>& lock);
  // With mu_ held: a beat that asked to run once more is put back at its time.
  void PutBackLocked(std::unique_lock<std::mutex>& lock, base::detail::TimerQueue::Node node);
  // With mu_ held, as on return: takes the head of the queue when a slot is
  // free and runs it; false when there is none to take.
  bool TakeRun(std::unique_lock<std::mutex>& lock, OnItsWay& on_its_way);
  // With mu_ held, as on return: waits idle until sent, stopped or at the
  // beat it watches. False when the worker is to leave, having waited long
  // with nothing to run or watch.
  bool Idle(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Worker& me, bool worked,
            OnItsWay& on_its_way);
  void SleepIdle(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Worker& me, base::MonoTime until,
                 bool give_back_stack);
  void ReleaseSlot();
  void StartWorkerLocked();
  // With mu_ held: sees that a worker is on its way to the queue, by sending
  // an idle one or starting one. The sleeper the caller is to wake once it has
  // released mu_ (so the woken worker does not block on it), or none.
  base::Sleeper* SendWorkerLocked();
  // Takes an idle worker out of its wait: a follower before a watcher, the
  // watcher of the latest beat before the others. None when none is idle.
  base::Sleeper* SendIdleLocked();
  // With mu_ held, for a beat due at `when`: a watcher waking by then, a
  // worker on its way, or else one sent or started.
  base::Sleeper* CoverLocked(base::MonoTime when);
  // With mu_ held: the beat an idle worker is to wait for; none to wait
  // until sent.
  std::optional<base::MonoTime> WatchTargetLocked() const;
  // The queue's links, with mu_ held.
  void PushBackLocked(std::shared_ptr<Job> job);
  void UnlinkLocked(Job& job);
  std::shared_ptr<Job> PopFrontLocked();

  const std::size_t slots_;
  const std::size_t max_workers_;
  const base::Duration retire_after_;
  base::Clock& clock_;
  Stats& stats_;
  // The beats, in a queue the clock made for the workers; its mutex is the
  // scheduler's.
  const std::shared_ptr<base::detail::TimerQueue> beats_;
  std::mutex& mu_;
  base::IntrusiveList<Job, &Job::link_> queue_;  // first come first served
  // Kept until the scheduler goes, so a Wake never outlives its sleeper.
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;      // waiting: followers and watchers
  std::size_t threads_ = 0;        // started and neither retired nor joined
  std::size_t running_ = 0;        // slots held
  std::size_t sent_workers_ = 0;   // awake on their way to the queues
  bool stopping_ = false;
};

}  // namespace rarada::runner
