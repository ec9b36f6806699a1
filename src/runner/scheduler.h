// The slots of `agent.max_concurrent`: check runs queue here first come,
// first served, and run on a small pool of worker threads, one per slot, so
// thousands of checks cost a handful of threads. A worker thread is started
// only when a run waits and every started one is busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "runner/stats.h"

namespace rarada::runner {

class Scheduler {
 public:
  // One check run waiting for, or holding, a slot.
  class Job {
   public:
    virtual ~Job() = default;
    // On a worker, holding the slot; `waited` is the time spent queued.
    virtual void RunInSlot(base::Duration waited) = 0;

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

  // Queues a run (the design's "start waiting for a slot"); a job is queued
  // at most once at a time.
  void Enqueue(std::shared_ptr<Job> job);
  // Takes the job out of the queue when it still waits there: true then.
  // False when a worker already took it (the job then sees its own end).
  bool Withdraw(Job& job);
  // Lets running jobs finish and joins the workers; later Enqueues run nothing.
  void Stop();

  std::size_t Threads();

 private:
  void Work();

  const std::size_t slots_;
  base::Clock& clock_;
  Stats& stats_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;
};

}  // namespace rarada::runner
