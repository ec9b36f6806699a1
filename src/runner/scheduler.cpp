#include "runner/scheduler.h"

#include <algorithm>

namespace rarada::runner {

Scheduler::Scheduler(std::size_t slots, base::Clock& clock, Stats& stats)
    : slots_(std::max<std::size_t>(slots, 1)), max_workers_(2 * slots_), clock_(clock), stats_(stats) {}

Scheduler::~Scheduler() { Stop(); }

Scheduler::Wake Scheduler::Enqueue(std::shared_ptr<Job> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || job->queued_) return Wake();
  stats_.QueueEnter();
  job->enqueued_at_ = clock_.MonoNow();
  job->queued_ = true;
  queue_.push_back(job);
  job->pos_ = std::prev(queue_.end());
  // Given after mu_ is released, like every wake-up: the woken worker's
  // first act is to take mu_.
  return SendWorkerLocked() ? Wake(&wake_) : Wake();
}

bool Scheduler::SendWorkerLocked() {
  // The worker already on its way takes the head and sends the next; with
  // every slot held, the next release sends one.
  if (sent_workers_ > 0 || running_ >= slots_) return false;
  if (idle_workers_ > 0) {
    --idle_workers_;
    ++sent_workers_;
    ++wake_tokens_;
    return true;
  }
  // None idle: every started worker is busy, and it comes back to the
  // queue when its run ends.
  if (workers_.size() < max_workers_) {
    ++sent_workers_;
    workers_.emplace_back([this] { Work(); });
  }
  return false;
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

void Scheduler::Slot::Release() {
  if (!held_) return;
  held_ = false;
  scheduler_.ReleaseSlot();
}

void Scheduler::ReleaseSlot() {
  Wake next;  // given after mu_ is released
  std::lock_guard lock(mu_);
  --running_;
  if (!queue_.empty() && SendWorkerLocked()) next = Wake(&wake_);
}

void Scheduler::Work() {
  std::unique_lock lock(mu_);
  bool sent = true;  // started by SendWorkerLocked
  for (;;) {
    if (stopping_) return;
    if (queue_.empty() || running_ >= slots_) {
      if (sent) --sent_workers_;
      ++idle_workers_;
      wake_.wait(lock, [this] { return stopping_ || wake_tokens_ > 0; });
      if (stopping_) return;
      --wake_tokens_;
      sent = true;
      continue;
    }
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->queued_ = false;
    ++running_;
    stats_.QueueLeave();
    if (sent) {
      sent = false;
      --sent_workers_;
    }
    Wake next = !queue_.empty() && SendWorkerLocked() ? Wake(&wake_) : Wake();
    base::Duration waited = clock_.MonoNow() - job->enqueued_at_;
    lock.unlock();
    next = Wake();  // the worker sent for the runs still queued wakes now that mu_ is free
    Slot slot(*this);
    job->RunInSlot(waited, slot);
    job.reset();
    lock.lock();
    // Still held at the end of the run: this worker takes the next itself.
    if (slot.held_) {
      slot.held_ = false;
      --running_;
    }
  }
}

}  // namespace rarada::runner
