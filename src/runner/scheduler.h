// The slots of `agent.max_concurrent`: check runs queue here first come,
// first served, and run on a small pool of worker threads, so thousands of
// checks cost a handful of threads. A run gives its slot back as soon as
// its check returns, and its worker finishes the run's report outside the
// slot; so the pool may grow to twice the slots, and a worker thread is
// started only when a run waits for a free slot and every started one is
// busy. At most one idle worker is on its way to the queue at a time; the
// one that takes a run sends the next if more wait, so a burst of quick
// runs wakes few threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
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
    // Guarded by the scheduler's mutex.
    bool queued_ = false;
    std::list<std::shared_ptr<Job>>::iterator pos_;
    base::MonoTime enqueued_at_{};
  };

  // `slots` of at least 1. `clock` and `stats` outlive the scheduler.
  Scheduler(std::size_t slots, base::Clock& clock, Stats& stats);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The wake-up of an idle worker sent to the queue, given when this is
  // destroyed. Whoever queues a run while holding a lock that the run takes
  // keeps it until that lock is released, so the worker does not wake only
  // to block on the lock at once. Must not outlive the scheduler.
  class [[nodiscard]] Wake {
   public:
    Wake() = default;
    Wake(Wake&& other) noexcept : cv_(std::exchange(other.cv_, nullptr)) {}
    Wake& operator=(Wake&& other) noexcept {
      if (this != &other) {
        Notify();
        cv_ = std::exchange(other.cv_, nullptr);
      }
      return *this;
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() { Notify(); }

   private:
    friend class Scheduler;
    explicit Wake(std::condition_variable* cv) : cv_(cv) {}
    void Notify() {
      if (cv_) std::exchange(cv_, nullptr)->notify_one();
    }
    std::condition_variable* cv_ = nullptr;
  };

  // The slot a running job holds.
  class Slot {
   public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Gives the slot to the next queued run; only the first call counts.
    void Release();

   private:
    friend class Scheduler;
    explicit Slot(Scheduler& scheduler) : scheduler_(scheduler) {}
    Scheduler& scheduler_;
    bool held_ = true;
  };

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
  void Work();
  void ReleaseSlot();
  // With mu_ held: sees that a worker is on its way to the queue, by sending
  // an idle one or starting one. True when the caller is to notify wake_
  // once it has released mu_ (so the woken worker does not block on it).
  bool SendWorkerLocked();

  const std::size_t slots_;
  const std::size_t max_workers_;
  base::Clock& clock_;
  Stats& stats_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> workers_;
  std::size_t running_ = 0;        // slots held
  std::size_t idle_workers_ = 0;   // waiting on wake_, not sent
  std::size_t sent_workers_ = 0;   // sent or just started, not yet at the queue
  std::size_t wake_tokens_ = 0;    // one per idle worker sent
  bool stopping_ = false;
};

}  // namespace rarada::runner
