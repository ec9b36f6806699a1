#include "runner/scheduler.h"

#include <algorithm>

namespace rarada::runner {

Scheduler::Scheduler(std::size_t slots, base::Clock& clock, Stats& stats)
    : slots_(std::max<std::size_t>(slots, 1)), clock_(clock), stats_(stats) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Enqueue(std::shared_ptr<Job> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || job->queued_) return;
  stats_.QueueEnter();
  job->enqueued_at_ = clock_.MonoNow();
  job->queued_ = true;
  queue_.push_back(job);
  job->pos_ = std::prev(queue_.end());
  // Idle workers not yet awake count as taken by the runs already queued.
  if (queue_.size() > idle_workers_ && workers_.size() < slots_) {
    workers_.emplace_back([this] { Work(); });
  } else {
    wake_.notify_one();
  }
}

bool Scheduler::Withdraw(Job& job) {
  std::lock_guard lock(mu_);
  if (!job.queued_) return false;
  job.queued_ = false;
  queue_.erase(job.pos_);
  stats_.QueueLeave();
  return true;
}

void Scheduler::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers = std::move(workers_);
    workers_.clear();
    for (auto& job : queue_) {
      job->queued_ = false;
      stats_.QueueLeave();
    }
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : workers) t.join();
}

std::size_t Scheduler::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void Scheduler::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      ++idle_workers_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_workers_;
      continue;
    }
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->queued_ = false;
    stats_.QueueLeave();
    base::Duration waited = clock_.MonoNow() - job->enqueued_at_;
    lock.unlock();
    job->RunInSlot(waited);
    job.reset();
    lock.lock();
  }
}

}  // namespace rarada::runner
